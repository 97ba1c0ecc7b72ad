#include "glide/face.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "design/fonts.h"
#include "platform/utf8.h"

namespace glide {
namespace {

std::unique_ptr<Face> face(std::span<const uint8_t> data, double px) {
    auto f = NewFace(data, px);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::move(*f) : nullptr;
}

bool columnCovered(const Mask& m, std::ptrdiff_t x) {
    for (std::ptrdiff_t y = 0; y < m.H; y++)
        if (m.At(x, y)) return true;
    return false;
}

TEST(NewFace, RefusesWhatIsNotAFont) {
    const std::string text = "this is not a font, just some words that are long enough";
    struct Case {
        std::span<const uint8_t> Data;
        double Px;
        std::string Prefix;
    };
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    const std::vector<Case> cases = {
        {bytes(text), 15, "glide: font: "},
        {{}, 15, "glide: font: "},
        {design::NunitoRegular.first(2000), 15, "glide: font: "},
        {design::NunitoRegular, 0, "glide: font: invalid size 0"},
        {design::NunitoRegular, -3, "glide: font: invalid size -3"},
        {design::NunitoRegular, 1e9, "glide: font: invalid size"},
    };
    for (const auto& c : cases) {
        auto f = NewFace(c.Data, c.Px);
        ASSERT_FALSE(f) << c.Prefix;
        EXPECT_TRUE(f.error().Message().starts_with(c.Prefix)) << f.error().Message();
    }
}

TEST(Face, MetricsFollowTheSize) {
    // Nunito: ascender 1011, descender 353 per 1000 units.
    struct Case {
        double Px;
        int Ascent, Height;
    };
    const std::vector<Case> cases = {
        {15, 16, 21},     // 15.165 up to 16; 20.46 up to 21
        {16, 17, 22},     // 16.176; 21.824
        {10, 11, 14},     // 10.11; 13.64
        {14.992, 16, 21}, // 959.5 sixty-fourths round half up to 960 = 15 px
    };
    for (const auto& c : cases) {
        auto f = face(design::NunitoRegular, c.Px);
        EXPECT_EQ(f->Ascent(), c.Ascent) << c.Px;
        EXPECT_EQ(f->Height(), c.Height) << c.Px;
    }
}

TEST(Face, RendersLinesOfTheFaceHeight) {
    auto f = face(design::NunitoRegular, 15);
    Mask empty = f->Render("");
    EXPECT_EQ(empty.W, 0);
    EXPECT_EQ(empty.H, f->Height());
    EXPECT_TRUE(empty.Valid());

    for (std::string s : {"Hello, world", "Ag", "  ", "x"}) {
        Mask m = f->Render(s);
        EXPECT_EQ(m.H, f->Height()) << s;
        EXPECT_EQ(m.W, f->Measure(s)) << s;
        EXPECT_TRUE(m.Valid());
    }
    EXPECT_GT(f->Measure("Hello, world"), f->Measure("Hello"));
    // Glyphs sit on the baseline: the bottom of 'H' is the row above it.
    Mask h = f->Render("H");
    int ascent = f->Ascent();
    EXPECT_TRUE(std::any_of(h.A.begin() + (ascent - 1) * h.W, h.A.begin() + ascent * h.W, [](uint8_t a) { return a > 200; }));
    EXPECT_TRUE(std::all_of(h.A.begin() + (ascent + 1) * h.W, h.A.end(), [](uint8_t a) { return a == 0; }));
}

TEST(Face, CachesGlyphsByCharacterAndPhase) {
    auto f = face(design::NunitoRegular, 15);
    Mask first = f->Render("cache cache");
    size_t cached = f->CachedGlyphs();
    EXPECT_GT(cached, 4u);
    Mask second = f->Render("cache cache");
    EXPECT_EQ(first, second);
    EXPECT_EQ(f->CachedGlyphs(), cached) << "the second render rasterizes nothing new";
    EXPECT_EQ(f->Measure("cache"), f->Render("cache").W);
}

// Font files patched for the cases the built-in fonts do not show: their
// digits all have one advance, and they have no kerning table.
struct FontFile {
    std::vector<uint8_t> Bytes;

    uint16_t U16(size_t at) const { return uint16_t(Bytes[at] << 8 | Bytes[at + 1]); }
    void Put16(size_t at, uint16_t v) {
        Bytes[at] = uint8_t(v >> 8);
        Bytes[at + 1] = uint8_t(v);
    }
    // The offset of a table, or 0.
    size_t Table(const char* tag) const {
        for (size_t i = 0, n = U16(4); i < n; i++) {
            size_t rec = 12 + 16 * i;
            if (std::memcmp(&Bytes[rec], tag, 4) == 0)
                return size_t(U16(rec + 8)) << 16 | U16(rec + 10);
        }
        return 0;
    }
    // The glyph index of a character, and a character of a glyph index.
    uint16_t GlyphOf(char32_t c) const {
        FT_Library lib;
        FT_Face f;
        FT_Init_FreeType(&lib);
        FT_New_Memory_Face(lib, Bytes.data(), FT_Long(Bytes.size()), 0, &f);
        uint16_t g = uint16_t(FT_Get_Char_Index(f, c));
        FT_Done_FreeType(lib);
        return g;
    }
    char32_t CharOf(uint16_t glyph) const {
        FT_Library lib;
        FT_Face f;
        FT_Init_FreeType(&lib);
        FT_New_Memory_Face(lib, Bytes.data(), FT_Long(Bytes.size()), 0, &f);
        FT_UInt g = 0;
        char32_t found = 0;
        for (FT_ULong c = FT_Get_First_Char(f, &g); g != 0; c = FT_Get_Next_Char(f, c, &g))
            if (g == glyph && c >= 0x20 && c < 0x7f) found = char32_t(c);
        FT_Done_FreeType(lib);
        return found;
    }
    // Gives the character's glyph a new advance in font units.
    void SetAdvance(char32_t c, uint16_t units) {
        uint16_t glyph = GlyphOf(c);
        ASSERT_LT(glyph, U16(Table("hhea") + 34)) << "the glyph has an advance of its own";
        Put16(Table("hmtx") + 4 * glyph, units);
    }
};

TEST(Face, TabularDigitsShareOneWidth) {
    FontFile font{{design::NunitoRegular.begin(), design::NunitoRegular.end()}};
    font.SetAdvance('1', 300);  // 1000 units to the em; the other digits are wider
    auto f = face(font.Bytes, 30);
    ASSERT_LT(f->Measure("1"), f->Measure("8"));
    EXPECT_EQ(f->render("1", true).W, f->render("8", true).W);
    EXPECT_EQ(f->render("1111", true).W, f->render("8888", true).W);
    EXPECT_EQ(f->render("a1b", true).W, f->render("a8b", true).W);
    EXPECT_EQ(f->render("1", true).W, f->Measure("8"));
    // The narrow digit is centred in its cell: moved right by half the
    // difference of the advances.
    auto inkStart = [](const Mask& m) {
        std::ptrdiff_t x = 0;
        while (x < m.W && !columnCovered(m, x)) x++;
        return x;
    };
    EXPECT_NEAR(inkStart(f->render("1", true)) - inkStart(f->Render("1")),
                (f->Measure("8") - f->Measure("1")) / 2.0, 1);
    EXPECT_EQ(f->render("abc", true), f->Render("abc")) << "other characters are as they are";
}

TEST(Face, KernsPairsButNotNextToTabularDigits) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    FontFile font{{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
    if (font.Bytes.empty()) GTEST_SKIP() << "DejaVu Sans (fonts-dejavu-core) is not installed";
    auto f = face(font.Bytes, 200);
    // "AV" kerns together in this font.
    EXPECT_LT(f->Measure("AV"), f->Measure("A") + f->Measure("V") - 1);
    EXPECT_EQ(f->Render("AV").W, f->Measure("AV"));

    // The first pair of the kerning table becomes a pair of '7' and a letter.
    size_t kern = font.Table("kern");
    ASSERT_NE(kern, 0u);
    size_t pair = kern + 4 + 6 + 8;
    char32_t right = font.CharOf(font.U16(pair + 2));
    int16_t value = int16_t(font.U16(pair + 4));
    ASSERT_NE(right, 0u);
    ASSERT_LT(value, -20) << "a pair that pulls together";
    font.Put16(pair, font.GlyphOf('7'));
    f = face(font.Bytes, 200);
    std::string s = {'7', char(right)};
    int apart = f->Measure("7") + f->Measure(s.substr(1));
    EXPECT_LT(f->Measure(s), apart - 1) << s << " kerns";
    EXPECT_LT(f->Render(s).W, apart - 1);
    EXPECT_GE(f->render(s, true).W, apart - 1) << "no kerning next to a tabular digit";
}

// A line measured a piece at a time, with the kerning where the pieces
// meet, is as wide as the line measured whole.
TEST(Face, AdvancesOfPiecesAddUpToTheWhole) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::vector<uint8_t> dejaVu{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::unique_ptr<Face>> faces;
    faces.push_back(face(design::NunitoRegular, 15));
    if (!dejaVu.empty()) faces.push_back(face(dejaVu, 37));  // kerns "AV", "Te", "y."
    const std::string texts[] = {"AVAV Te y. WAVE", "na\xc3\xafve caf\xc3\xa9 \xe2\x80\xa2 x", "", "a",
                                 "bad \xe2\x80 bytes\xff"};
    for (auto& f : faces) {
        for (const std::string& text : texts) {
            ASSERT_EQ(f->Measure(text), std::max<int64_t>((f->Advance(text) + 63) >> 6, 0)) << text;
            std::vector<size_t> starts;
            for (size_t i = 0; i < text.size();) {
                starts.push_back(i);
                platform::NextChar(text, i);
            }
            for (size_t cut : starts) {
                if (cut == 0) continue;
                const std::string_view a = std::string_view(text).substr(0, cut), b = std::string_view(text).substr(cut);
                size_t i = 0, j = 0;
                char32_t left = 0;
                while (i < a.size()) left = platform::NextChar(a, i);
                const char32_t right = platform::NextChar(b, j);
                EXPECT_EQ(f->Advance(a) + f->Kerning(left, right) + f->Advance(b), f->Advance(text))
                    << text << " cut at " << cut;
            }
        }
    }
}

TEST(Face, OddCharacters) {
    auto f = face(design::NunitoRegular, 20);
    // A character the font lacks is drawn as its fallback glyph.
    Mask missing = f->Render("\xe4\xb8\xad");  // U+4E2D
    EXPECT_GT(missing.W, 0);
    EXPECT_TRUE(std::any_of(missing.A.begin(), missing.A.end(), [](uint8_t a) { return a > 0; }));
    EXPECT_EQ(missing, f->Render("\xf4\x8f\xbf\xbf")) << "U+10FFFF is missing too";
    // Each invalid byte reads as the replacement character.
    EXPECT_EQ(f->Render("\xff"), f->Render("\xef\xbf\xbd"));
    EXPECT_EQ(f->Render("a\xc0\x80z").W, f->Render("a\xef\xbf\xbd\xef\xbf\xbdz").W);
    EXPECT_EQ(f->Render("\xed\xa0\x80").W, f->Render("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd").W) << "a surrogate";
    // A glyph reaching left of the pen at the start is cut at the mask's edge.
    for (const char* s : {"j", "/", "_", "\xc6\x92"}) {  // ..., U+0192 f with hook
        Mask m = f->Render(s);
        EXPECT_TRUE(m.Valid()) << s;
    }
}

// UTF-8 of the code points from `first`, `count` of them.
std::string codePoints(char32_t first, int count) {
    std::string s;
    for (char32_t c = first; c < first + char32_t(count); c++) {
        if (c < 0x800) {
            s += char(0xc0 | (c >> 6));
        } else {
            s += char(0xe0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3f));
        }
        s += char(0x80 | (c & 0x3f));
    }
    return s;
}

TEST(Face, TheCacheBeyondAsciiHoldsItsBudget) {
    // Distinct characters the font mostly lacks (each drawn as the font's
    // box), then Latin ones it has: every one a new shape and new images.
    constexpr size_t budget = 32 << 10;
    auto f = NewFace(design::NunitoRegular, 15, budget).value();
    const std::string many = codePoints(0x4e00, 3000) + codePoints(0x100, 0x400);
    for (size_t at = 0; at < many.size(); at += 120) {
        f->Render(std::string_view(many).substr(at, 120));
        ASSERT_LE(f->CachedBytes(), budget) << "after " << at << " bytes";
    }
    // Characters the font lacks share its one box: at most one image per
    // phase for all of them.
    auto boxes = face(design::NunitoRegular, 15);
    boxes->Render(codePoints(0x4e00, 3000));
    EXPECT_LE(boxes->CachedGlyphs(), 64u);
    // What went out of the cache is drawn again exactly as a fresh face
    // draws it.
    const std::string again = codePoints(0x4e00, 40) + codePoints(0x100, 40);
    EXPECT_EQ(f->Render(again), face(design::NunitoRegular, 15)->Render(again));
    // ASCII stays whole and outside the budget: after a page of other
    // characters its render rasterizes nothing again.
    f->Render("Plain ASCII stays");
    f->Render(many);
    const size_t glyphs = f->CachedGlyphs();
    f->Render("Plain ASCII stays");
    EXPECT_EQ(f->CachedGlyphs(), glyphs);
}

TEST(Face, ALineClippedToAWidthCostsWhatShows) {
    auto f = face(design::NunitoRegular, 15);
    // One long word of distinct characters: a clipped render places and
    // rasterizes only those that reach the width.
    const std::string word = codePoints(0x100, 0x400) + codePoints(0x4e00, 3000);
    Mask clipped = f->RenderWithin(word, 100);
    EXPECT_EQ(clipped.W, 100);
    EXPECT_LT(f->CachedGlyphs(), 100u) << "glyphs far past the width were rasterized";
    // Its pixels are those of the whole line's first 100 columns.
    Mask whole = face(design::NunitoRegular, 15)->Render(word.substr(0, 2 * 40));
    ASSERT_GE(whole.W, 100);
    for (std::ptrdiff_t y = 0; y < whole.H; y++)
        for (std::ptrdiff_t x = 0; x < 100; x++) ASSERT_EQ(clipped.At(x, y), whole.At(x, y)) << x << "," << y;
    // A line narrower than the width keeps its own width.
    EXPECT_EQ(f->RenderWithin("short", 1000), f->Render("short"));
}

TEST(Face, OneFaceServesSeveralTasks) {
    auto f = face(design::NunitoSemiBold, 17);
    const Mask want = f->Render("Concurrent glyphs 0123");
    auto f2 = face(design::NunitoSemiBold, 17);
    std::vector<std::jthread> tasks;
    std::vector<Mask> got(4);
    for (int i = 0; i < 4; i++)
        tasks.emplace_back([&, i] {
            for (int k = 0; k < 20; k++) got[i] = f2->Render("Concurrent glyphs 0123");
            f2->Measure("measure while rendering");
        });
    tasks.clear();
    for (const auto& m : got) EXPECT_EQ(m, want);
}

}  // namespace
}  // namespace glide
