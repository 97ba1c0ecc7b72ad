// libpng's simplified interface: no setjmp/longjmp crosses our frames, and
// its failures come back as a flag and a message.
#include "glide/png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "glide/errorf.h"

namespace glide {
namespace {

// Both overloads of EncodePNG come here. For these 8-bit formats rowStride counts bytes, and the
// caller must make sure that pixels holds h rows of that length.
platform::Result<std::vector<uint8_t>> encode(const void* pixels, std::ptrdiff_t w, std::ptrdiff_t h,
                                              uint32_t format, std::ptrdiff_t rowStride) {
    // Checked before the casts below, which would otherwise cut a large size down to 32 bits or
    // turn a negative one into a huge one.
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff)
        return platform::Fail(errorf("png: cannot encode an image of {}x{} pixels", w, h));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = format;
    // A first pass measures, the second writes.
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes nothing and only stores the size needed.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, png_int_32(rowStride), nullptr))
        return platform::Fail(errorf("png: {}", image.message));
    std::vector<uint8_t> out(size);
    // On entry size is the capacity of out; on success it becomes the count of bytes written, to
    // which out is then trimmed.
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, png_int_32(rowStride), nullptr))
        return platform::Fail(errorf("png: {}", image.message));
    out.resize(size);
    return out;
}

platform::Status writeFile(const std::vector<uint8_t>& bytes, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return platform::Fail(errorf("png: cannot create {}: {}", path, std::strerror(errno)));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the expression so that it also happens after a short write. Its
    // result counts because buffered bytes may reach the disk only then.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) return platform::Fail(errorf("png: cannot write {}", path));
    return platform::Ok();
}

}  // namespace

platform::Result<std::vector<uint8_t>> EncodePNG(const Surface& s) {
    // Little-endian 0xAARRGGBB words are blue, green, red, alpha in memory.
    return encode(s.Pix().data(), s.W(), s.H(), PNG_FORMAT_BGRA, s.Stride() * 4);
}

platform::Result<std::vector<uint8_t>> EncodePNG(const Mask& m) {
    // The encoder gets a bare pointer and would read W * H bytes whatever the length of A.
    if (!m.Valid()) return platform::Fail(errorf("png: mask smaller than its size"));
    return encode(m.A.data(), m.W, m.H, PNG_FORMAT_GRAY, m.W);
}

platform::Status WritePNG(const Surface& s, const std::string& path) {
    // A failed encoding returns here, before the file is opened, so an existing file at path is
    // not truncated.
    auto bytes = TRY(EncodePNG(s));
    return writeFile(bytes, path);
}

platform::Status WritePNG(const Mask& m, const std::string& path) {
    auto bytes = TRY(EncodePNG(m));
    return writeFile(bytes, path);
}

}  // namespace glide
