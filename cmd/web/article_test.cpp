#include "cmd/web/article.h"

#include <gtest/gtest.h>

#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/test_support.h"

namespace web {
namespace {

using ui::testing::Canvas;

class ArticleTest : public ::testing::Test {
protected:
    std::shared_ptr<ui::Theme> theme = ui::testing::theme();
    ui::Context cx{theme, nullptr};
    glide::Face& body = *theme->Body;

    std::ptrdiff_t lh(glide::Face& f) { return std::ptrdiff_t(f.Height()) * 13 / 10; }
};

TEST_F(ArticleTest, WrapWords) {
    const std::ptrdiff_t w = body.Measure("alpha beta");
    struct Case {
        std::string text;
        std::ptrdiff_t width;
        std::vector<std::string> want;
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
    for (const Case& c : cases) EXPECT_EQ(wrapWords(body, c.text, c.width), c.want) << c.text << " in " << c.width;
}

TEST_F(ArticleTest, EmptyDocumentMeasuresToNothingAndDrawsNothing) {
    Article a;
    EXPECT_EQ(a.Measure(cx, {400, 300}), (ui::Size{400, 0}));
    Canvas c(400, 300);
    a.Place(cx, {0, 0, 400, 0});
    a.Draw(cx, c.s);
    EXPECT_EQ(a.LastDrawn(), 0u);
    for (uint32_t px : c.px) ASSERT_EQ(px, 0u);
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
    const ui::Size size = a.Measure(cx, {600, 400});
    const auto lines = a.Lines();
    ASSERT_EQ(lines.size(), 9u);
    struct Want {
        std::string text;
        glide::Face* face;
        glide::Colour colour;
        std::ptrdiff_t x;
    };
    const Want want[] = {
        {"Title", theme->Display.get(), glide::TextPrimary, 0},
        {"One", theme->Title.get(), glide::TextPrimary, 0},
        {"Two", theme->Title.get(), glide::TextPrimary, 0},
        {"Three", theme->Label.get(), glide::TextPrimary, 0},
        {"\u2022 item", theme->Body.get(), glide::TextPrimary, 12},
        {"a", theme->Mono.get(), glide::TextSecondary, 12},
        {"", theme->Mono.get(), glide::TextSecondary, 12},
        {"b", theme->Mono.get(), glide::TextSecondary, 12},
        {"text", theme->Body.get(), glide::TextPrimary, 0},
    };
    std::ptrdiff_t y = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const Want& w = want[i];
        if (i >= 1 && i <= 3) y += 6;  // before each heading
        EXPECT_EQ(lines[i].text, w.text) << i;
        EXPECT_EQ(lines[i].face, w.face) << i;
        EXPECT_EQ(lines[i].colour, w.colour) << i;
        EXPECT_EQ(lines[i].x, w.x) << i;
        EXPECT_EQ(lines[i].y, y) << i;
        y += lh(*w.face);
        // Blocks end after the title, each heading, the item, "b" and "text".
        if (i != 5 && i != 6) y += 10;
    }
    EXPECT_EQ(size, (ui::Size{600, y}));
}

TEST_F(ArticleTest, WrapsToTheWidthAndAtLeastAHundredPixels) {
    const std::string words = "some words that need more than a hundred pixels to show on one line";
    Article a;
    a.set(Document{"", {{BlockKind::Item, 0, words}}});
    a.Measure(cx, {40, 400});
    const auto narrow = a.Lines();
    EXPECT_EQ(narrow.size(), wrapWords(body, "\u2022  " + words, 100 - 12).size());
    for (const auto& l : narrow) {
        EXPECT_EQ(l.x, 12);  // continuation lines keep the indent
        EXPECT_LE(body.Measure(l.text), 100 - 12) << l.text;
    }
    a.Measure(cx, {2000, 400});
    EXPECT_EQ(a.Lines().size(), 1u);
    // A preformatted line is never broken.
    a.set(Document{"", {{BlockKind::Preformatted, 0, words}}});
    a.Measure(cx, {40, 400});
    EXPECT_EQ(a.Lines().size(), 1u);
}

// The scroll view's bar takes the last 16 design units of the width: a
// line that would reach into it wraps instead.
TEST_F(ArticleTest, LinesStopShortOfTheScrollBar) {
    for (float scale : {1.0f, 2.0f}) {
        auto theme = ui::testing::theme(scale);
        ui::Context c{theme, nullptr};
        glide::Face& face = *theme->Body;
        const std::ptrdiff_t width = face.Measure("alphabet soup and crackers") + c.Px(4);
        Article a;
        a.set(Document{"", {{BlockKind::Paragraph, 0, "alphabet soup and crackers"}}});
        a.Measure(c, {width, 400});
        const auto lines = a.Lines();
        ASSERT_GE(lines.size(), 2u) << "scale " << scale;  // one line would touch the bar
        for (const auto& l : lines) EXPECT_LE(l.x + face.Measure(l.text), width - c.Px(16)) << l.text;
    }
}

// A new document scrolls the view back to its top at its first drawing.
TEST_F(ArticleTest, NewDocumentScrollsBackToTheTop) {
    ui::testing::FakeClock clock;
    auto article = std::make_shared<Article>();
    auto view = ui::Scroll(article);
    auto root = ui::NewRoot(ui::testing::theme(), view);
    Canvas canvas(300, 200);
    const auto frames = [&] {
        for (int i = 0; i < 20; i++) {
            clock.Advance(std::chrono::milliseconds(16));
            root->Draw(canvas.s);
        }
    };
    Document d;
    for (int i = 0; i < 60; i++) d.blocks.push_back({BlockKind::Paragraph, 0, "line " + std::to_string(i)});
    article->set(d);
    frames();
    root->Scroll(100, 100, 3);
    frames();
    ASSERT_GT(view->Offset(), 0);
    const float scrolled = view->Offset();
    root->Draw(canvas.s);  // redrawing the same document keeps the place
    EXPECT_EQ(view->Offset(), scrolled);

    d.blocks.pop_back();
    article->set(d);
    frames();
    EXPECT_EQ(view->Offset(), 0);
}

TEST_F(ArticleTest, ScaleTwoDoublesIndentsAndSpacing) {
    auto theme2 = ui::testing::theme(2);
    ui::Context cx2{theme2, nullptr};
    Article a;
    a.set(Document{"", {{BlockKind::Heading, 4, "h"}, {BlockKind::Item, 0, "i"}}});
    a.Measure(cx2, {600, 400});
    const auto lines = a.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].y, 12);
    EXPECT_EQ(lines[1].x, 24);
    EXPECT_EQ(lines[1].y, 12 + std::ptrdiff_t(theme2->Label->Height()) * 13 / 10 + 20);
}

// Only lines that meet the clip are rendered; one whose top lies on the
// clip's bottom edge is still processed but leaves no pixel.
TEST_F(ArticleTest, DrawsOnlyLinesThatMeetTheClip) {
    Article a;
    Document d;
    for (int i = 0; i < 50; i++) d.blocks.push_back({BlockKind::Paragraph, 0, "line " + std::to_string(i)});
    a.set(d);
    a.Measure(cx, {300, 10000});
    const auto lines = a.Lines();
    const std::ptrdiff_t step = lines[1].y - lines[0].y;
    Canvas c(300, 2000);
    a.Place(cx, {0, -5 * step, 300, 2000});  // scrolled by five lines
    const std::ptrdiff_t clipBottom = lines[10].y - 5 * step;
    {
        auto restore = c.s.PushClip({0, 0, 300, clipBottom});
        a.Draw(cx, c.s);
    }
    // Lines 5 to 10: line 4 ends above the top (step > face height), line 10
    // starts on the bottom edge.
    EXPECT_EQ(a.LastDrawn(), 6u);
    bool below = false;
    for (std::ptrdiff_t y = clipBottom; y < 2000; y++)
        for (std::ptrdiff_t x = 0; x < 300; x++) below |= c.px[size_t(y * 300 + x)] != 0;
    EXPECT_FALSE(below);
    bool drawn = false;
    for (uint32_t p : c.px) drawn |= p != 0;
    EXPECT_TRUE(drawn);
}

TEST_F(ArticleTest, SetWakesTheEventLoop) {
    ui::testing::drainWake();
    Article a;
    a.set(Document{"t", {}});
    EXPECT_TRUE(ui::testing::drainWake());
}

}  // namespace
}  // namespace web
