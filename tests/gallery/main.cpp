// zem-gallery: the toolkit's controls in one window.
#include <cstdio>

#include <fmt/format.h>

#include "sdk/app/app.h"
#include "tests/gallery/gallery.h"

int main() {
    auto g = gallery::Build();
    auto st = app::Run({.Title = "Gallery", .Size = {720, 560}}, g->Content);
    if (!st) {
        fmt::print(stderr, "gallery: {}\n", st.error());
        return 1;
    }
    return 0;
}
