// A question waiting on the terminal keeps its own line: log lines that come
// meanwhile go above it, and it is asked again below them.
#include "host/compositor/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

#include "platform/queue.h"

namespace host::compositor {
namespace {

using namespace std::chrono_literals;

// Everything written to a memory stream, as one terminal shows it.
struct Screen {
    char* Text = nullptr;
    size_t Size = 0;
    std::FILE* F = open_memstream(&Text, &Size);
    ~Screen() {
        std::fclose(F);
        std::free(Text);
    }
    std::string Shown() {
        std::fflush(F);
        return std::string(Text, Size);
    }
};

TEST(Terminal, ALogLineGoesAboveTheQuestionThatWaits) {
    const std::string prompt = "compositor: Web wants to use the network. Allow? [y/N] ";
    const std::string log = "compositor: web opened window 1 \"Web\" (720x560)";
    struct Case {
        const char* What;
        bool Erases;
        std::string Shown;  // what the screen holds when the answer comes
    };
    const Case cases[] = {
        {"a pipe: the prompt's line is ended", false, prompt + "\n" + log + "\n" + prompt},
        {"a terminal: the prompt's line is wiped", true, prompt + "\r\x1b[K" + log + "\n" + prompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Screen screen;
        Terminal term(screen.F, c.Erases);
        platform::Queue<std::string> typed(1);
        auto asked = std::async(std::launch::async, [&] {
            return term.Ask(prompt, [&]() -> std::optional<std::string> {
                auto line = typed.Pop();
                if (!line) return std::nullopt;
                return *line;
            });
        });
        ASSERT_TRUE(term.WaitAsking(platform::After(10s)));
        term.Line(screen.F, log);
        EXPECT_EQ(screen.Shown(), c.Shown);
        typed.TryPush("y");
        EXPECT_EQ(asked.get(), "y");
        // Answered: lines go on as lines.
        term.Line(screen.F, "compositor: allowed Web to use the network");
        EXPECT_EQ(screen.Shown(), c.Shown + "compositor: allowed Web to use the network\n");
    }
}

TEST(Terminal, InputThatEndsLeavesNoLineOpen) {
    Screen screen;
    Terminal term(screen.F, false);
    EXPECT_EQ(term.Ask("Allow? [y/N] ", [] { return std::optional<std::string>(); }), std::nullopt);
    term.Line(screen.F, "next");
    EXPECT_EQ(screen.Shown(), "Allow? [y/N] \nnext\n");
}

}  // namespace
}  // namespace host::compositor
