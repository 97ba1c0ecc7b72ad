// `zem web --once` as a newcomer runs it, headless, on the demo site: the
// PNG it writes shows the window with the page's text in it.
#include <png.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    uint32_t At(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

bool readPNG(const std::string& path, Image& img) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    png.format = PNG_FORMAT_RGBA;
    img.width = png.width;
    img.height = png.height;
    img.rgba.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) != 0;
}

TEST(ZemWeb, OnceWritesThePNGOfTheDemoSite) {
    const std::string png = std::filesystem::temp_directory_path() / fmt::format("zem-web-test-{}.png", ::getpid());
    const std::string command =
        fmt::format("timeout 120 {} --once --network-answer allow --png {} > /dev/null", ZEM_WEB_PROGRAM, png);
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    Image img;
    ASSERT_TRUE(readPNG(png, img));
    std::filesystem::remove(png);
    EXPECT_EQ(img.width, 720u);
    EXPECT_EQ(img.height, 560u);
    // Text is drawn in light colours on the dark background: the article's
    // area (below the status line) holds many bright pixels, on many rows.
    size_t bright = 0, rows = 0;
    for (uint32_t y = 110; y < img.height; y++) {
        size_t inRow = 0;
        for (uint32_t x = 0; x < img.width; x++) {
            const uint32_t c = img.At(x, y);
            if (((c >> 16) & 0xff) > 0xc0 && ((c >> 8) & 0xff) > 0xc0 && (c & 0xff) > 0xc0) inRow++;
        }
        bright += inRow;
        rows += inRow > 0;
    }
    EXPECT_GT(bright, 2000u);
    EXPECT_GT(rows, 100u);
}

}  // namespace
