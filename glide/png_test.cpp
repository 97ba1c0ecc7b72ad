/*
 * Checks the encoders by decoding their output with libpng and comparing pixels, so the tests
 * depend on the picture and not on the exact compressed bytes. Surfaces are encoded in memory,
 * while masks go through a file in the test's temporary directory, which covers both routes.
 * Refused input is recognised by the start of its message.
 */
#include "glide/png.h"

#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace glide {
namespace {

// Decodes with libpng's own reader into the given format.
std::vector<uint8_t> decode(const std::vector<uint8_t>& png, uint32_t format, uint32_t& w, uint32_t& h) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    // Set after the header is read, since that call fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it.
    image.format = format;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, so the result compares directly with an
    // unpadded list.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) << image.message;
    w = image.width;
    h = image.height;
    return out;
}

TEST(PNG, SurfaceRoundTripsThroughAReader) {
    // A 3x2 surface with a stride of 4: the padding must not reach the file.
    std::vector<uint32_t> mem = {0xff102030, 0x80405060, 0x00000000, 0xdeadbeef,
                                 0xffffffff, 0xff000000, 0x7f7f7f7f, 0xdeadbeef};
    auto s = *SurfaceOver({reinterpret_cast<uint8_t*>(mem.data()), mem.size() * 4}, 3, 2, 4);
    auto png = EncodePNG(s);
    ASSERT_TRUE(png) << png.error().Message();
    uint32_t w, h;
    auto rgba = decode(*png, PNG_FORMAT_RGBA, w, h);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    // The word 0x80405060 comes back as 40 50 60 80: colour bytes are not rescaled by alpha.
    const std::vector<uint8_t> want = {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80, 0, 0, 0, 0,
                                       0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0xff, 0x7f, 0x7f, 0x7f, 0x7f};
    EXPECT_EQ(rgba, want);
}

TEST(PNG, MaskIsGreyAndFilesAreWritten) {
    const Mask m{{0, 1, 128, 255, 7, 9}, 3, 2};
    auto dir = std::filesystem::path(testing::TempDir());
    auto path = (dir / "glide_png_mask.png").string();
    ASSERT_TRUE(WritePNG(m, path));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t w, h;
    EXPECT_EQ(decode(file, PNG_FORMAT_GRAY, w, h), m.A);
    EXPECT_EQ(w, 3u);
    std::filesystem::remove(path);

    auto empty = EncodePNG(Mask{});
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Message().starts_with("glide: png: "));
    // The same mask was written above, so only the missing directory can make this fail.
    auto bad = WritePNG(m, (dir / "no-such-dir" / "x.png").string());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("glide: png: cannot create "));
}

}  // namespace
}  // namespace glide
