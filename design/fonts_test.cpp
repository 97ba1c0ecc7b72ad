/*
 * Reads each built-in font's header and table directory directly from its bytes, without a font
 * reader, to catch data cut short or of another format.
 */
#include "design/fonts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace design {
namespace {

uint32_t be32(std::span<const uint8_t> d, size_t at) {
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// Every embedded font is a whole TrueType file: its table directory's tables
// lie inside the data, and it has glyph outlines.
TEST(Fonts, AreWholeTrueTypeFiles) {
    struct Case {
        const char* Name;
        std::span<const uint8_t> Data;
    };
    const std::vector<Case> fonts = {{"NunitoRegular", NunitoRegular}, {"NunitoSemiBold", NunitoSemiBold},
                                     {"NunitoBold", NunitoBold}, {"JetBrainsMonoRegular", JetBrainsMonoRegular}};
    for (const auto& f : fonts) {
        SCOPED_TRACE(f.Name);
        // Fatal on failure, because the header reads below index the span without bounds checks.
        ASSERT_GT(f.Data.size(), 100000u);
        EXPECT_EQ(be32(f.Data, 0), 0x00010000u) << "TrueType outlines";
        size_t tables = size_t(f.Data[4]) << 8 | f.Data[5];
        bool glyf = false;
        for (size_t i = 0; i < tables; i++) {
            // Records of 16 bytes follow the 12-byte header, so record 2 starts at byte 44.
            size_t rec = 12 + 16 * i;
            std::string tag(reinterpret_cast<const char*>(&f.Data[rec]), 4);
            glyf = glyf || tag == "glyf";
            // Offset plus length, widened before adding so that the sum cannot wrap where size_t
            // has 64 bits.
            EXPECT_LE(size_t(be32(f.Data, rec + 8)) + be32(f.Data, rec + 12), f.Data.size()) << tag;
        }
        EXPECT_TRUE(glyf);
    }
    EXPECT_NE(NunitoRegular.data(), NunitoBold.data());
}

}  // namespace
}  // namespace design
