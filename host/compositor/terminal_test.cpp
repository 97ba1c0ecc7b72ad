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
    char* text = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    ~Screen() {
        std::fclose(f);
        std::free(text);
    }
    std::string Shown() {
        std::fflush(f);
        return std::string(text, size);
    }
};

TEST(Terminal, ALogLineGoesAboveTheQuestionThatWaits) {
    const std::string prompt = "compositor: Web wants to use the network. Allow? [y/N] ";
    const std::string log = "compositor: web opened window 1 \"Web\" (720x560)";
    struct Case {
        const char* what;
        bool erases;
        std::string shown;  // what the screen holds when the answer comes
    };
    const Case cases[] = {
        {"a pipe: the prompt's line is ended", false, prompt + "\n" + log + "\n" + prompt},
        {"a terminal: the prompt's line is wiped", true, prompt + "\r\x1b[K" + log + "\n" + prompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen screen;
        Terminal term(screen.f, c.erases);
        platform::Queue<std::string> typed(1);
        auto asked = std::async(std::launch::async, [&] {
            return term.Ask(prompt, [&]() -> std::optional<std::string> {
                auto line = typed.Pop();
                if (!line) return std::nullopt;
                return *line;
            });
        });
        ASSERT_TRUE(term.WaitAsking(platform::After(10s)));
        term.Line(screen.f, log);
        EXPECT_EQ(screen.Shown(), c.shown);
        typed.TryPush("y");
        EXPECT_EQ(asked.get(), "y");
        // Answered: lines go on as lines.
        term.Line(screen.f, "compositor: allowed Web to use the network");
        EXPECT_EQ(screen.Shown(), c.shown + "compositor: allowed Web to use the network\n");
    }
}

TEST(Terminal, InputThatEndsLeavesNoLineOpen) {
    Screen screen;
    Terminal term(screen.f, false);
    EXPECT_EQ(term.Ask("Allow? [y/N] ", [] { return std::optional<std::string>(); }), std::nullopt);
    term.Line(screen.f, "next");
    EXPECT_EQ(screen.Shown(), "Allow? [y/N] \nnext\n");
}

}  // namespace
}  // namespace host::compositor
