/*
 * Drives ReadMessage inside the test process. The helper queues hand-written JSON with fresh
 * channel ends attached, reads it back and leaves the opposite ends with the test, which can then
 * tell from each peer whether a handle was closed or still works. The fixture takes
 * OpenDescriptors before and after each test, so a leaked handle fails the test even when no other
 * check looks at it.
 */
#include "sdk/startup/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/kernel/entry.h"
#include "host/kernel/testing/open_fds.h"
#include "sdk/zem/zem.h"

namespace startup {
namespace {

using host::kernel::testing::OpenDescriptors;

constexpr int64_t generous = 10'000'000'000;

// Whether the other end of `mine` has been closed.
bool peerClosed(zem::Channel mine) {
    // The wait is bounded, so a handle left open gives false after the limit instead of hanging
    // the test; a failed wait counts as not closed too.
    auto set = zem::Wait(mine, zem::SigPeerClosed, generous);
    return set && (*set & zem::SigPeerClosed);
}

// One reading of a start-up message written by hand, in this process.
class ReadMessageTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = OpenDescriptors(); }
    // Runs after the test body's locals are gone, so the ends held in `attached` are already
    // closed and only a real leak makes a difference.
    void TearDown() override { EXPECT_EQ(OpenDescriptors(), before_); }

    struct Attached {
        zem::OwnedHandle Kept;  // our end of each attached channel
        // A plain number, not an owner: once sent, the handle belongs to the message and then to
        // whoever reads it. Tests compare it with the handle received, which relies on the number
        // surviving the transfer within one process.
        zem::Handle Sent = zem::noHandle;
    };

    // Queues `text` with `count` fresh channel ends attached, then reads it as
    // a process whose start-up handle 2 is the start-up channel.
    Named read(const std::string& text, size_t count, std::vector<Attached>& attached, bool queue = true) {
        auto ends = zem::NewChannel();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // a result.
        EXPECT_TRUE(ends);
        zem::OwnedHandle writer(ends->first);
        std::vector<zem::Handle> handles;
        for (size_t i = 0; i < count; i++) {
            auto pair = zem::NewChannel();
            EXPECT_TRUE(pair);
            attached.push_back({zem::OwnedHandle(pair->first), pair->second});
            handles.push_back(pair->second);
        }
        if (queue) EXPECT_TRUE(zem::WriteMsg(writer.Get(), text, handles));
        // Only position 2 is looked at, so the first two may be noHandle.
        const zem::Handle startupHandles[] = {zem::noHandle, zem::noHandle, ends->second};
        Named named = ReadMessage(startupHandles);
        EXPECT_TRUE(peerClosed(writer.Get())) << "the start-up channel is closed after reading";
        // Without a message nobody took the attached ends over, so they are closed here to keep
        // the descriptor check balanced.
        if (!queue) {
            for (zem::Handle h : handles) (void)zem::Close(h);
        }
        return named;
    }

    int before_ = 0;
};

TEST_F(ReadMessageTest, NamesGoToHandlesByIndex) {
    struct Case {
        const char* Name;
        std::string Text;
        size_t Attached;
        std::vector<std::string> Args;
        std::vector<std::pair<std::string, size_t>> Named;  // name -> index of attached handle
    };
    const Case cases[] = {
        {"names and handles", R"({"args":["https://example.org","-v"],"handles":["network","spawn"]})", 2,
         {"https://example.org", "-v"}, {{"network", 0}, {"spawn", 1}}},
        {"more names than handles", R"({"args":[],"handles":["network","spawn"]})", 1, {}, {{"network", 0}}},
        {"handles but no names", R"({"args":["a"],"handles":[]})", 2, {"a"}, {}},
        {"more handles than names", R"({"handles":["clients"]})", 3, {}, {{"clients", 0}}},
        {"a later equal name wins", R"({"handles":["x","x"]})", 2, {}, {{"x", 1}}},
        {"keys in any letter case, unknown keys ignored",
         R"({"ARGS":["b"],"extra":{"deep":[1]},"Handles":["packages"]})", 1, {"b"}, {{"packages", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<Attached> attached;
        Named named = read(c.Text, c.Attached, attached);
        EXPECT_EQ(named.Args, c.Args);
        ASSERT_EQ(named.Handles.size(), c.Named.size());
        // Marks which attached handles the case expects to be named; the loop below expects the
        // rest to be closed.
        std::vector<bool> named_(attached.size(), false);
        for (const auto& [name, index] : c.Named) {
            ASSERT_TRUE(named.Handles.contains(name)) << name;
            EXPECT_EQ(named.Handles.at(name), attached[index].Sent);
            named_[index] = true;
        }
        // Handles without a name are closed; named ones are the program's.
        for (size_t i = 0; i < attached.size(); i++) {
            if (named_[i]) {
                // A successful write shows that the named handle was left open. The close after it
                // is the test's duty, since the map holds plain handles that nothing else would
                // close.
                ASSERT_TRUE(zem::Write(attached[i].Sent, "alive"));
                EXPECT_TRUE(zem::Close(attached[i].Sent));
            } else {
                EXPECT_TRUE(peerClosed(attached[i].Kept.Get())) << "unnamed handle " << i;
            }
        }
    }
}

TEST_F(ReadMessageTest, FailuresLeaveNothingAndCloseWhatCame) {
    struct Case {
        const char* Name;
        std::string Text;
        size_t Attached;
        bool Queue;
    };
    // The first text lacks only its closing brace, so "a" and "network" are readable but must
    // still not come through. The long one has 17'000 letters, more than the 16'384 of
    // maxMessageBytes. The last attaches nothing, so it checks only the empty result and the
    // closed start-up channel.
    const Case cases[] = {
        {"malformed JSON", R"({"args":["a"],"handles":["network"])", 1, true},
        {"wrong type", R"({"args":"a","handles":["network"]})", 1, true},
        {"not an object", R"(["network"])", 1, true},
        {"larger than 16384 bytes", std::string(R"({"args":[")") + std::string(17'000, 'a') + R"("]})", 1,
         true},
        {"nothing queued", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<Attached> attached;
        Named named = read(c.Text, c.Attached, attached, c.Queue);
        EXPECT_TRUE(named.Args.empty());
        EXPECT_TRUE(named.Handles.empty());
        for (Attached& a : attached) EXPECT_TRUE(peerClosed(a.Kept.Get()));
    }
}

int calls = 0;
void countCall(uint64_t, const uint64_t (&)[6]) { calls++; }

TEST_F(ReadMessageTest, FewerThanThreeStartupHandlesTouchNothing) {
    auto ends = zem::NewChannel();
    ASSERT_TRUE(ends);
    zem::OwnedHandle a(ends->first), b(ends->second);
    const zem::Handle two[] = {a.Get(), b.Get()};
    // Reset after the channel is made and before the observer is set, so only calls during
    // ReadMessage count. With two handles, 2 <= 2 ends it at the size check and the count stays 0.
    calls = 0;
    host::kernel::SetCallObserver(countCall);
    Named named = ReadMessage(two);
    // Removed before `a` and `b` close their handles.
    host::kernel::SetCallObserver(nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(named.Args.empty() && named.Handles.empty());
}

}  // namespace
}  // namespace startup
