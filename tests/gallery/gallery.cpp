/*
 * Builds widget trees that show off the UI toolkit: a scrolling gallery of text, buttons, fields,
 * app tiles, an overlay and progress, and a plain column of wrapped lines. Build makes a Gallery
 * whose state objects tie the widgets together: button, tile and field callbacks change the state,
 * and text functions read it back for display. Those callbacks hold a bare pointer to the Gallery,
 * so it must outlive every use of its widgets. The overlay stands apart, finding its root through
 * the active one when its button is pressed.
 */
#include "tests/gallery/gallery.h"

#include <string>
#include <vector>

#include "glide/ui/button.h"
#include "glide/ui/context.h"
#include "glide/ui/icon.h"
#include "glide/ui/root.h"
#include "glide/ui/stack.h"
#include "glide/ui/text.h"
#include "glide/ui/tile.h"

namespace gallery {

namespace {

// Turns a pointer to a Theme member into a function that looks the face up in whichever theme it
// is handed, so the text isn't tied to one theme. The theme keeps ownership, and the member must
// not be null.
ui::TextW::FaceFn face(std::unique_ptr<glide::Face> ui::Theme::*which) {
    return [which](const ui::Theme& t) -> glide::Face& { return *(t.*which); };
}

constexpr const char* paragraph =
    "Widgets are measured, placed and drawn again for every frame. This paragraph wraps to the width "
    "of the window, and the column scrolls with the wheel, by dragging the content or the bar, and "
    "when the focus moves to a control below the fold.";

// A rounded panel behind its child.
class Card : public ui::Widget, public ui::Container {
public:
    explicit Card(ui::WidgetPtr child) : child_(std::move(child)) {}
    std::span<const ui::WidgetPtr> Children() override { return {&child_, 1}; }
    // The card asks for exactly its child's size; the space between its edge and the text comes
    // from the padding of the column inside.
    ui::Size Measure(ui::Context& cx, ui::Size avail) override { return child_->Measure(cx, avail); }
    // Draw uses the rectangle kept here, so the card has to be placed before it is drawn.
    void Place(ui::Context& cx, glide::Rect r) override {
        r_ = r;
        child_->Place(cx, r);
    }
    // The order is the stacking: the fill, then the ring along its edge, then the child. Drawing
    // the child any earlier would let the fill cover it.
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
    // The button's callback needs the panel, but the panel is built around the button, so both
    // share this cell, which is filled once the panel exists. The pointer in it is weak because
    // the panel owns the column, the column the button and the button the callback; a strong one
    // would close a ring that is never freed.
    auto card = std::make_shared<std::weak_ptr<ui::Widget>>();
    auto close = ui::Button("Close", [card] {
        // If the panel is already gone, lock gives null and the press does nothing. Otherwise w
        // keeps the panel alive while it is being removed.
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

// Four made-up apps, each an icon in its colour above its title.
struct SampleApp {
    const char* Title;
    const char* Icon;  // empty: the icon widget's square
    uint32_t Colour;
};
constexpr SampleApp sampleApps[] = {
    {"Reader", R"(<svg viewBox="0 0 24 24"><path d="M4 3h12l4 4v14H4zm3 6v2h10V9zm0 4v2h10v-2zm0 4v2h7v-2z"/></svg>)",
     0xff2f80ed},
    {"Gallery", R"(<svg viewBox="0 0 24 24"><path d="M3 3h8v8H3zm10 0h8v8h-8zM3 13h8v8H3zm10 0h8v8h-8z"/></svg>)",
     0xff8a4fd8},
    {"Clock", R"(<svg viewBox="0 0 24 24"><path d="M12 2C6.5 2 2 6.5 2 12s4.5 10 10 10 10-4.5 10-10S17.5 2 12 2zm-1 4h2v6l4 3-1 1.5-5-3.5z"/></svg>)",
     0xff27ae60},
    {"No icon", "", 0xffe2a13b},
};

ui::WidgetPtr appsGrid(Gallery* gp) {
    std::vector<ui::WidgetPtr> tiles;
    for (const SampleApp& a : sampleApps) {
        auto label = ui::Column({ui::Icon(a.Icon, glide::Colour(a.Colour), 48), ui::Text(a.Title)})
                         ->Align(ui::Align::Centre)
                         ->Gap(6);
        // Each tile keeps its own copy of the title and writes it to Opened, which the "Opened:"
        // line under the grid shows.
        tiles.push_back(ui::Tile(label, [gp, title = std::string(a.Title)] { gp->Opened->Set(title); }));
    }
    // Kept in the Gallery as well as returned, so that the grid can be reached without searching
    // the tree.
    gp->Apps = ui::Grid(104, std::move(tiles))->Gap(ui::Spacing);
    return gp->Apps;
}

}  // namespace

std::unique_ptr<Gallery> Build(int lines) {
    auto g = std::make_unique<Gallery>();
    // The callbacks capture this pointer and not g, which is moved out on return. The move leaves
    // the Gallery at the same address, so the pointer stays good as long as the caller keeps the
    // object.
    Gallery* gp = g.get();
    g->NameField = ui::TextField(g->Name, "Type here")->OnSubmit([gp](const std::string& s) { gp->Submitted->Set(s); });
    auto password = ui::TextField(g->Secret, "Password")->Password();
    // The value is worked out anew at each call from Quarters: 3 gives 0.75 and 0 gives an empty
    // bar. A negative count gives no value at all, which is different from 0.
    g->Progress = ui::Progress([gp]() -> std::optional<float> {
        if (int q = gp->Quarters; q >= 0) return float(q) / 4;
        return std::nullopt;
    });

    std::vector<ui::WidgetPtr> items = {
        ui::Text("Gallery")->Face(face(&ui::Theme::Display)),
        ui::Text("Text")->Face(face(&ui::Theme::Title)),
        ui::Text("Body text in the Body face."),
        ui::Text("Secondary text, quieter.")->Secondary(),
        ui::Text("Mono: 0123456789 {}[]()")->Face(face(&ui::Theme::Mono)),
        ui::TextFunc([] { return std::string(paragraph); })->Wrap(),
        ui::Text("Buttons")->Face(face(&ui::Theme::Title)),
        ui::Row({ui::Button("Press me", [gp] { gp->Press(1); })->Primary(),
                 ui::Button("Reset", [gp] { gp->Press(0); }),
                 ui::TextFunc([gp] { return gp->PressedText->Get(); })})
            ->Gap(ui::Spacing),
        ui::Text("Fields")->Face(face(&ui::Theme::Title)),
        ui::Row({ui::Expand(g->NameField), password})->Gap(ui::Spacing),
        ui::TextFunc([gp] { return "You typed: " + gp->Name->Get(); }),
        ui::TextFunc([gp] { return "Submitted: " + gp->Submitted->Get(); })->Secondary(),
        ui::Row({ui::Button("Show overlay", openOverlay)}),
        ui::Text("Apps")->Face(face(&ui::Theme::Title)),
        appsGrid(gp),
        ui::TextFunc([gp] { return "Opened: " + gp->Opened->Get(); })->Secondary(),
        ui::Text("Progress")->Face(face(&ui::Theme::Title)),
        g->Progress,
        ui::Row({ui::Button("Step", [gp] { gp->Step(); }), ui::Button("Busy", [gp] { gp->Busy(); })})->Gap(ui::Spacing),
    };
    for (int i = 1; i <= lines; i++) items.push_back(ui::Text("Line " + std::to_string(i) + " of the scrolling column"));
    g->View = ui::Scroll(ui::Column(std::move(items))->Padding(ui::Margin)->Gap(ui::Spacing));
    // Content and View are the same scroll widget, not two copies.
    g->Content = g->View;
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
