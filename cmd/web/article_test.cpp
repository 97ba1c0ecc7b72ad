#include "cmd/web/article.h"

#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/web/white_space.h"

#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/test_support.h"

namespace web {
namespace {

using ui::testing::Canvas;

class ArticleTest : public ::testing::Test {
protected:
    std::shared_ptr<ui::Theme> theme_ = ui::testing::Theme();
    ui::Context cx_{theme_, nullptr};
    glide::Face& body_ = *theme_->Body;

    std::ptrdiff_t lh(glide::Face& f) { return std::ptrdiff_t(f.Height()) * 13 / 10; }
};

TEST_F(ArticleTest, WrapWords) {
    const std::ptrdiff_t w = body_.Measure("alpha beta");
    struct Case {
        std::string Text;
        std::ptrdiff_t Width;
        std::vector<std::string> Want;
    };
    const Case cases[] = {
        {"alpha beta gamma", w, {"alpha beta", "gamma"}},
        {"  alpha \n\t beta\xc2\xa0gamma ", w, {"alpha beta", "gamma"}},
        {"alpha beta", w - 1, {"alpha", "beta"}},
        {"extraordinarily x", 10, {"extraordinarily", "x"}},
        {"", 100, {""}},
        {" \t ", 100, {""}},
        {"one", 0, {"one"}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrapWords(body_, c.Text, c.Width), c.Want) << c.Text << " in " << c.Width;
}

// DejaVu Sans with two of its kerning pairs made pairs with the space (its
// glyph 3), so that words kern against the space that joins them; none when
// the font is not installed.
std::optional<std::vector<uint8_t>> spaceKerningFont() {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::vector<uint8_t> font{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (font.empty()) return std::nullopt;
    const auto u16 = [&](size_t at) { return size_t(font[at] << 8 | font[at + 1]); };
    for (size_t i = 0; i < u16(4); i++) {
        const size_t record = 12 + 16 * i;
        if (std::string_view(reinterpret_cast<const char*>(&font[record]), 4) != "kern") continue;
        // The table's header, the subtable's, the pair list's: then pairs of
        // left glyph, right glyph and value, in order. Space first keeps the order.
        const size_t pairs = (u16(record + 8) << 16 | u16(record + 10)) + 4 + 6 + 8;
        font[pairs] = 0, font[pairs + 1] = 3;   // space and the first pair's right glyph
        font[pairs + 8] = 0, font[pairs + 9] = 3;  // the second pair's left glyph and space
        return font;
    }
    return std::nullopt;
}

// Words are measured once each; the lines must be those of measuring every
// candidate line whole, kerning where words meet included, at any width.
TEST_F(ArticleTest, WrapWordsAgreesWithMeasuringEachCandidateWhole) {
    const auto wholeCandidates = [](glide::Face& face, std::string_view text, std::ptrdiff_t width) {
        std::vector<std::string> lines;
        std::string line;
        for (std::string_view word : SplitWords(text)) {
            const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
            if (!line.empty() && face.Measure(candidate) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = candidate;
            }
        }
        if (!line.empty() || lines.empty()) lines.push_back(line);
        return lines;
    };
    std::vector<glide::Face*> faces = {&body_, theme_->Display.get(), theme_->Mono.get()};
    std::string text =
        "AV AVA Te. y. \xe2\x80\xa2  To Vy WAVE caf\xc3\xa9 -- \xe2\x80 bad bytes\xff, Wa ,Y LT 1.7 "
        "extraordinarily-long-compound-word f ff fi";
    std::unique_ptr<glide::Face> kerning;
    if (auto font = spaceKerningFont()) {
        kerning = glide::NewFace(*font, 15).value();
        faces.push_back(kerning.get());
        // Words that end and begin with characters kerned against the space.
        std::string before, after;
        for (char c = '!'; c <= '~'; c++) {
            if (kerning->Kerning(char32_t(c), ' ') != 0) before = c;
            if (kerning->Kerning(' ', char32_t(c)) != 0) after = c;
        }
        ASSERT_FALSE(before.empty() || after.empty()) << "the font's space kerns with nothing";
        for (int i = 0; i < 6; i++) text += " a" + before + " " + after + "b" + std::string(size_t(i), 'm') + before;
    }
    for (glide::Face* face : faces) {
        const std::ptrdiff_t whole = face->Measure(text);
        for (std::ptrdiff_t width = 0; width <= whole + 2; width++)
            ASSERT_EQ(wrapWords(*face, text, width), wholeCandidates(*face, text, width)) << "width " << width;
    }
}

// The lines are kept from one measuring to the next; a new document, width
// or theme must lay the text out again, as a new article would.
TEST_F(ArticleTest, LaysOutAgainForANewDocumentWidthOrTheme) {
    auto theme2 = ui::testing::Theme(2);
    ui::Context cx2{theme2, nullptr};
    const auto doc = [](std::string word) {
        Document d{"A title for " + word, {}};
        for (int i = 0; i < 20; i++)
            d.Blocks.push_back({i % 5 == 0 ? BlockKind::Heading : BlockKind::Paragraph, 1 + i % 4,
                                word + " some words that wrap at narrower widths " + std::to_string(i)});
        return d;
    };
    struct Step {
        std::string What;
        std::optional<Document> Set;  // a new document first
        ui::Context* Cx;
        std::ptrdiff_t Width;
    };
    const Step steps[] = {
        {"first layout", doc("one"), &cx_, 400},
        {"measured again", std::nullopt, &cx_, 400},
        {"new document", doc("two"), &cx_, 400},
        {"narrower", std::nullopt, &cx_, 250},
        {"the same document set again", doc("two"), &cx_, 250},
        {"another theme", std::nullopt, &cx2, 250},
        {"back to the first theme", std::nullopt, &cx_, 250},
    };
    Article a;
    Document shown;
    for (const Step& step : steps) {
        if (step.Set) {
            shown = *step.Set;
            a.set(shown);
        }
        const ui::Size size = a.Measure(*step.Cx, {step.Width, 10000});
        Article fresh;
        fresh.set(shown);
        EXPECT_EQ(size, fresh.Measure(*step.Cx, {step.Width, 10000})) << step.What;
        const auto got = a.Lines(), want = fresh.Lines();
        ASSERT_EQ(got.size(), want.size()) << step.What;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].Text, want[i].Text) << step.What << ", line " << i;
            EXPECT_EQ(got[i].Face, want[i].Face) << step.What << ", line " << i;
            EXPECT_EQ(got[i].Y, want[i].Y) << step.What << ", line " << i;
        }
    }
}

TEST_F(ArticleTest, EmptyDocumentMeasuresToNothingAndDrawsNothing) {
    Article a;
    EXPECT_EQ(a.Measure(cx_, {400, 300}), (ui::Size{400, 0}));
    Canvas c(400, 300);
    a.Place(cx_, {0, 0, 400, 0});
    a.Draw(cx_, c.S);
    EXPECT_EQ(a.LastDrawn(), 0u);
    for (uint32_t px : c.Px) ASSERT_EQ(px, 0u);
}

TEST_F(ArticleTest, FacesIndentsAndSpacingByKind) {
    Article a;
    a.set(Document{"Title",
                   {{BlockKind::Heading, 1, "One"},
                    {BlockKind::Heading, 2, "Two"},
                    {BlockKind::Heading, 3, "Three"},
                    {BlockKind::Item, 0, "item"},
                    {BlockKind::Preformatted, 0, "a\n\nb"},
                    {BlockKind::Paragraph, 0, "text"}}});
    const ui::Size size = a.Measure(cx_, {600, 400});
    const auto lines = a.Lines();
    ASSERT_EQ(lines.size(), 9u);
    struct Want {
        std::string Text;
        glide::Face* Face;
        glide::Colour Colour;
        std::ptrdiff_t X;
    };
    const Want want[] = {
        {"Title", theme_->Display.get(), glide::TextPrimary, 0},
        {"One", theme_->Title.get(), glide::TextPrimary, 0},
        {"Two", theme_->Title.get(), glide::TextPrimary, 0},
        {"Three", theme_->Label.get(), glide::TextPrimary, 0},
        {"\u2022 item", theme_->Body.get(), glide::TextPrimary, 12},
        {"a", theme_->Mono.get(), glide::TextSecondary, 12},
        {"", theme_->Mono.get(), glide::TextSecondary, 12},
        {"b", theme_->Mono.get(), glide::TextSecondary, 12},
        {"text", theme_->Body.get(), glide::TextPrimary, 0},
    };
    std::ptrdiff_t y = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const Want& w = want[i];
        if (i >= 1 && i <= 3) y += 6;  // before each heading
        EXPECT_EQ(lines[i].Text, w.Text) << i;
        EXPECT_EQ(lines[i].Face, w.Face) << i;
        EXPECT_EQ(lines[i].Colour, w.Colour) << i;
        EXPECT_EQ(lines[i].X, w.X) << i;
        EXPECT_EQ(lines[i].Y, y) << i;
        y += lh(*w.Face);
        // Blocks end after the title, each heading, the item, "b" and "text".
        if (i != 5 && i != 6) y += 10;
    }
    EXPECT_EQ(size, (ui::Size{600, y}));
}

TEST_F(ArticleTest, WrapsToTheWidthAndAtLeastAHundredPixels) {
    const std::string words = "some words that need more than a hundred pixels to show on one line";
    Article a;
    a.set(Document{"", {{BlockKind::Item, 0, words}}});
    a.Measure(cx_, {40, 400});
    const auto narrow = a.Lines();
    EXPECT_EQ(narrow.size(), wrapWords(body_, "\u2022  " + words, 100 - 12).size());
    for (const auto& l : narrow) {
        EXPECT_EQ(l.X, 12);  // continuation lines keep the indent
        EXPECT_LE(body_.Measure(l.Text), 100 - 12) << l.Text;
    }
    a.Measure(cx_, {2000, 400});
    EXPECT_EQ(a.Lines().size(), 1u);
    // A preformatted line is never broken.
    a.set(Document{"", {{BlockKind::Preformatted, 0, words}}});
    a.Measure(cx_, {40, 400});
    EXPECT_EQ(a.Lines().size(), 1u);
}

// The scroll view's bar takes the last 16 design units of the width: a
// line that would reach into it wraps instead.
TEST_F(ArticleTest, LinesStopShortOfTheScrollBar) {
    for (float scale : {1.0f, 2.0f}) {
        auto theme = ui::testing::Theme(scale);
        ui::Context c{theme, nullptr};
        glide::Face& face = *theme->Body;
        const std::ptrdiff_t width = face.Measure("alphabet soup and crackers") + c.Px(4);
        Article a;
        a.set(Document{"", {{BlockKind::Paragraph, 0, "alphabet soup and crackers"}}});
        a.Measure(c, {width, 400});
        const auto lines = a.Lines();
        ASSERT_GE(lines.size(), 2u) << "scale " << scale;  // one line would touch the bar
        for (const auto& l : lines) EXPECT_LE(l.X + face.Measure(l.Text), width - c.Px(16)) << l.Text;
    }
}

// A new document scrolls the view back to its top at its first drawing.
TEST_F(ArticleTest, NewDocumentScrollsBackToTheTop) {
    ui::testing::FakeClock clock;
    auto article = std::make_shared<Article>();
    auto view = ui::Scroll(article);
    auto root = ui::NewRoot(ui::testing::Theme(), view);
    Canvas canvas(300, 200);
    const auto frames = [&] {
        for (int i = 0; i < 20; i++) {
            clock.Advance(std::chrono::milliseconds(16));
            root->Draw(canvas.S);
        }
    };
    Document d;
    for (int i = 0; i < 60; i++) d.Blocks.push_back({BlockKind::Paragraph, 0, "line " + std::to_string(i)});
    article->set(d);
    frames();
    root->Scroll(100, 100, 3);
    frames();
    ASSERT_GT(view->Offset(), 0);
    const float scrolled = view->Offset();
    root->Draw(canvas.S);  // redrawing the same document keeps the place
    EXPECT_EQ(view->Offset(), scrolled);

    d.Blocks.pop_back();
    article->set(d);
    frames();
    EXPECT_EQ(view->Offset(), 0);
}

TEST_F(ArticleTest, ScaleTwoDoublesIndentsAndSpacing) {
    auto theme2 = ui::testing::Theme(2);
    ui::Context cx2{theme2, nullptr};
    Article a;
    a.set(Document{"", {{BlockKind::Heading, 4, "h"}, {BlockKind::Item, 0, "i"}}});
    a.Measure(cx2, {600, 400});
    const auto lines = a.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Y, 12);
    EXPECT_EQ(lines[1].X, 24);
    EXPECT_EQ(lines[1].Y, 12 + std::ptrdiff_t(theme2->Label->Height()) * 13 / 10 + 20);
}

// Only lines that meet the clip are rendered; one whose top lies on the
// clip's bottom edge is still processed but leaves no pixel.
TEST_F(ArticleTest, DrawsOnlyLinesThatMeetTheClip) {
    Article a;
    Document d;
    for (int i = 0; i < 50; i++) d.Blocks.push_back({BlockKind::Paragraph, 0, "line " + std::to_string(i)});
    a.set(d);
    a.Measure(cx_, {300, 10000});
    const auto lines = a.Lines();
    const std::ptrdiff_t step = lines[1].Y - lines[0].Y;
    Canvas c(300, 2000);
    a.Place(cx_, {0, -5 * step, 300, 2000});  // scrolled by five lines
    const std::ptrdiff_t clipBottom = lines[10].Y - 5 * step;
    {
        auto restore = c.S.PushClip({0, 0, 300, clipBottom});
        a.Draw(cx_, c.S);
    }
    // Lines 5 to 10: line 4 ends above the top (step > face height), line 10
    // starts on the bottom edge.
    EXPECT_EQ(a.LastDrawn(), 6u);
    bool below = false;
    for (std::ptrdiff_t y = clipBottom; y < 2000; y++)
        for (std::ptrdiff_t x = 0; x < 300; x++) below |= c.Px[size_t(y * 300 + x)] != 0;
    EXPECT_FALSE(below);
    bool drawn = false;
    for (uint32_t p : c.Px) drawn |= p != 0;
    EXPECT_TRUE(drawn);
}

TEST_F(ArticleTest, SetWakesTheEventLoop) {
    ui::testing::DrainWake();
    Article a;
    a.set(Document{"t", {}});
    EXPECT_TRUE(ui::testing::DrainWake());
}

}  // namespace
}  // namespace web
