#include "tests/gallery/gallery.h"

#include <string>
#include <vector>

#include "glide/ui/button.h"
#include "glide/ui/context.h"
#include "glide/ui/root.h"
#include "glide/ui/stack.h"
#include "glide/ui/text.h"

namespace gallery {

namespace {

ui::TextW::FaceFn face(std::unique_ptr<glide::Face> ui::Theme::*which) {
    return [which](const ui::Theme& t) -> glide::Face& { return *(t.*which); };
}

constexpr const char* Paragraph =
    "Widgets are measured, placed and drawn again for every frame. This paragraph wraps to the width "
    "of the window, and the column scrolls with the wheel, by dragging the content or the bar, and "
    "when the focus moves to a control below the fold.";

// A rounded panel behind its child.
class Card : public ui::Widget, public ui::Container {
public:
    explicit Card(ui::WidgetPtr child) : child_(std::move(child)) {}
    std::span<const ui::WidgetPtr> Children() override { return {&child_, 1}; }
    ui::Size Measure(ui::Context& cx, ui::Size avail) override { return child_->Measure(cx, avail); }
    void Place(ui::Context& cx, glide::Rect r) override {
        r_ = r;
        child_->Place(cx, r);
    }
    void Draw(ui::Context& cx, glide::Surface& s) override {
        s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), cx.Theme().Radius), glide::Surface2);
        s.DrawMaskAlpha(r_.X0, r_.Y0, cx.Ring(r_.Dx(), r_.Dy(), cx.Theme().Radius), glide::Edge, glide::EdgeAlpha * 2);
        child_->Draw(cx, s);
    }

private:
    ui::WidgetPtr child_;
};

// A modal card with a line of text and a button that takes it away.
void openOverlay() {
    ui::Root* root = ui::ActiveRoot();
    if (root == nullptr) return;
    auto card = std::make_shared<std::weak_ptr<ui::Widget>>();
    auto close = ui::Button("Close", [card] {
        if (auto w = card->lock(); w && ui::ActiveRoot()) ui::ActiveRoot()->remove(w.get());
    });
    auto column = ui::Column({ui::Text("An overlay")->Face(face(&ui::Theme::Title)),
                              ui::Text("Escape or Close takes it away."), close})
                      ->Padding(ui::Margin)
                      ->Gap(ui::Spacing);
    auto panel = std::make_shared<Card>(column);
    *card = panel;
    root->OpenOverlay(panel, true);
}

}  // namespace

std::unique_ptr<Gallery> Build(int lines) {
    auto g = std::make_unique<Gallery>();
    Gallery* gp = g.get();
    g->nameField = ui::TextField(g->name, "Type here")->OnSubmit([gp](const std::string& s) { gp->submitted->Set(s); });
    auto password = ui::TextField(g->secret, "Password")->Password();

    std::vector<ui::WidgetPtr> items = {
        ui::Text("Gallery")->Face(face(&ui::Theme::Display)),
        ui::Text("Text")->Face(face(&ui::Theme::Title)),
        ui::Text("Body text in the Body face."),
        ui::Text("Secondary text, quieter.")->Secondary(),
        ui::Text("Mono: 0123456789 {}[]()")->Face(face(&ui::Theme::Mono)),
        ui::TextFunc([] { return std::string(Paragraph); })->Wrap(),
        ui::Text("Buttons")->Face(face(&ui::Theme::Title)),
        ui::Row({ui::Button("Press me", [gp] { gp->press(1); })->Primary(),
                 ui::Button("Reset", [gp] { gp->press(0); }),
                 ui::TextFunc([gp] { return gp->pressedText->Get(); })})
            ->Gap(ui::Spacing),
        ui::Text("Fields")->Face(face(&ui::Theme::Title)),
        ui::Row({ui::Expand(g->nameField), password})->Gap(ui::Spacing),
        ui::TextFunc([gp] { return "You typed: " + gp->name->Get(); }),
        ui::TextFunc([gp] { return "Submitted: " + gp->submitted->Get(); })->Secondary(),
        ui::Row({ui::Button("Show overlay", openOverlay)}),
    };
    for (int i = 1; i <= lines; i++) items.push_back(ui::Text("Line " + std::to_string(i) + " of the scrolling column"));
    g->view = ui::Scroll(ui::Column(std::move(items))->Padding(ui::Margin)->Gap(ui::Spacing));
    g->content = g->view;
    return g;
}

ui::WidgetPtr TextColumn(int n) {
    std::vector<ui::WidgetPtr> items;
    for (int i = 0; i < n; i++)
        items.push_back(ui::Text("Line " + std::to_string(i) +
                                 ": the quick brown fox jumps over the lazy dog, and then some more words")
                            ->Wrap());
    return ui::Scroll(ui::Column(std::move(items))->Padding(ui::Margin));
}

}  // namespace gallery
