// The cost of a whole frame: measuring, placing and drawing a 720 x 560
// window of the gallery, and of a column of 300 wrapped text lines in the
// Body face, with warm caches, beside one Fill of the same surface; and the
// word wrapping alone that a new width costs the same 300 lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "glide/ui/text.h"
#include "tests/gallery/gallery.h"

namespace {

// The median time of one call, in microseconds, over rounds of calls.
double medianMicros(const std::function<void()>& f, int rounds = 15, int calls = 20) {
    std::vector<double> times;
    for (int r = 0; r < rounds; r++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; i++) f();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    ui::testing::Canvas canvas(720, 560);
    double fill = medianMicros([&] { canvas.S.Fill(canvas.S.Bounds(), glide::Colour(0xff123456)); }, 15, 200);

    auto g = gallery::Build();
    auto galleryRoot = ui::NewRoot(ui::testing::Theme(), g->Content);
    galleryRoot->Draw(canvas.S);  // warm the caches
    double galleryFrame = medianMicros([&] { galleryRoot->Draw(canvas.S); });

    auto textRoot = ui::NewRoot(ui::testing::Theme(), gallery::TextColumn(300));
    textRoot->Draw(canvas.S);
    double textFrame = medianMicros([&] { textRoot->Draw(canvas.S); });

    // The text column's lines, wrapped to a new width as a resized window
    // asks: the measuring that warm caches leave out of the frame above.
    std::vector<std::string> lines;
    for (int i = 0; i < 300; i++)
        lines.push_back("Line " + std::to_string(i) +
                        ": the quick brown fox jumps over the lazy dog, and then some more words");
    const auto theme = ui::testing::Theme();
    glide::Face& body = *theme->Body;
    size_t wrapped = 0;
    double wrapping = medianMicros(
        [&] {
            for (const std::string& line : lines) wrapped += ui::wrapText(body, line, 300).size();
        },
        15, 5);

    std::printf("frame 720x560, median of 15 rounds, warm caches\n");
    std::printf("  one Fill of the surface     %8.1f us\n", fill);
    std::printf("  gallery frame               %8.1f us  (%.1f x Fill)\n", galleryFrame, galleryFrame / fill);
    std::printf("  300 wrapped Body lines      %8.1f us  (%.1f x Fill)  target 4000 us: %s\n", textFrame,
                textFrame / fill, textFrame <= 4000 ? "met" : "missed");
    std::printf("  300 Body lines wrapped anew %8.1f us  (%zu lines)\n", wrapping, wrapped / (15 * 5));
    return 0;
}
