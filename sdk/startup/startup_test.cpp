// Args and Handle in real processes: the test child reads its own start-up
// message and reports what it saw and which kernel calls that took.
#include "sdk/startup/startup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/kernel/testing/open_fds.h"
#include "host/spawn/testing/test_child.h"
#include "sdk/zem/zem.h"

namespace startup {
namespace {

using host::kernel::testing::OpenDescriptors;
using host::spawn::Program;
using host::spawn::StartupMessage;
using host::spawn::testing::TestChild;

// Reads a single message of up to 4096 bytes, waiting for it to arrive. A failure comes back as
// text, so it shows up in the comparison that follows instead of ending the helper.
std::string readText(zem::Channel ch) {
    std::vector<uint8_t> buf(4096);
    auto n = zem::ReadWait(ch, buf);
    if (!n) return "error: " + n.error().Message();
    return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

// Splits "key=value" lines at the first '=', so a value may contain more of them: "args=a=b" gives
// args the value "a=b". Lines without '=' are skipped, and the last line needs no newline.
std::map<std::string, std::string> parseReport(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

// Starts a real child process for each run and judges it by the report it sends back. The
// descriptor check covers this process only: what the child does with its handles is seen through
// the report and the peers.
class StartupProcessTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = OpenDescriptors(); }
    void TearDown() override { EXPECT_EQ(OpenDescriptors(), before_); }

    // Runs the child in "startup" mode asking for `names`; handles 0 (the
    // report channel) and 1 are given, and the message if there is one.
    std::map<std::string, std::string> run(std::vector<std::string> names, std::optional<StartupMessage> message,
                                           std::vector<std::string>* greetings = nullptr,
                                           std::vector<zem::OwnedHandle>* peers = nullptr) {
        auto report = zem::NewChannel();
        auto spare = zem::NewChannel();
        EXPECT_TRUE(report && spare);
        // Our ends are owned here and close on every way out, including the early return when the
        // child did not start.
        zem::OwnedHandle mine(report->first), spareEnd(spare->first);
        names.insert(names.begin(), "startup");
        Program p = TestChild(std::move(names));
        // The order matters: the report channel must be handle 0 and the spare handle 1, which
        // leaves position 2 for the message's channel.
        p.Handles.emplace_back(report->second);
        p.Handles.emplace_back(spare->second);
        p.Message = std::move(message);
        auto child = host::spawn::Spawn(std::move(p));
        EXPECT_TRUE(child) << child.error().Message();
        // EXPECT does not stop the function, so a failed start has to leave here before `child` is
        // used.
        if (!child) return {};
        auto r = parseReport(readText(mine.Get()));
        // Read while the peers are still open on our side, one greeting from each, in the order
        // the handles were attached.
        if (greetings && peers) {
            for (zem::OwnedHandle& peer : *peers) greetings->push_back(readText(peer.Get()));
        }
        EXPECT_EQ(child->Wait(), 0);
        return r;
    }

    // A message whose attached handles are fresh channel ends; our ends go to peers.
    static StartupMessage message(std::vector<std::string> args, std::vector<std::string> names, size_t count,
                                  std::vector<zem::OwnedHandle>& peers) {
        StartupMessage m;
        m.Args = std::move(args);
        m.Names = std::move(names);
        for (size_t i = 0; i < count; i++) {
            auto ends = zem::NewChannel();
            EXPECT_TRUE(ends);
            // Both vectors grow together, so peers[i] is the other end of the handle that gets the
            // i-th name.
            peers.emplace_back(ends->first);
            m.Attached.emplace_back(ends->second);
        }
        return m;
    }

    int before_ = 0;
};

// The child reads once, although it asks for every name twice, closes handle
// 2 and can use the handles it was given.
TEST_F(StartupProcessTest, ArgumentsAndNamedHandlesReadOnce) {
    std::vector<zem::OwnedHandle> peers;
    auto m = message({"https://example.org/a b", "-v"}, {"network", "clients"}, 2, peers);
    std::vector<std::string> greetings;
    // "spawn" is asked for but was never named, so it must be missing from the reported names.
    auto r = run({"network", "clients", "spawn"}, std::move(m), &greetings, &peers);
    EXPECT_EQ(r["args"], "https://example.org/a b|-v");
    EXPECT_EQ(r["names"], "network,clients");
    EXPECT_EQ(r["reads"], "1");
    EXPECT_EQ(r["closes"], "1");
    EXPECT_EQ(r["closed"], "5") << "start-up handle 2 is descriptor 5";
    EXPECT_EQ(r["channel2"], "closed");
    // Peer 0 hears "network" and peer 1 "clients", which shows that each name leads to its own
    // handle and that the handle works in the child.
    EXPECT_EQ(greetings, (std::vector<std::string>{"hello network", "hello clients"}));
}

TEST_F(StartupProcessTest, NamesAndHandlesOutOfStep) {
    struct Case {
        const char* Name;
        std::vector<std::string> Names;
        size_t Attached;
        const char* Found;
    };
    // In the first case "network" takes handle 0 and "spawn" has none left, so only "network" is
    // found. In the second both handles arrive without a name and nothing is found. The message
    // still counts as read once in both.
    const Case cases[] = {
        {"two names, one handle", {"network", "spawn"}, 1, "network"},
        {"two handles, no names", {}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<zem::OwnedHandle> peers;
        auto r = run({"network", "spawn"}, message({}, c.Names, c.Attached, peers));
        EXPECT_EQ(r["names"], c.Found);
        EXPECT_EQ(r["args"], "");
        EXPECT_EQ(r["reads"], "1");
        EXPECT_EQ(r["channel2"], "closed");
    }
}

// With only handles 0 and 1 the child has no position 2, so ReadMessage returns at its size check:
// no read, no close, and the channel is reported as "none" rather than "closed".
TEST_F(StartupProcessTest, TwoStartupHandlesMeanNoMessage) {
    auto r = run({"network"}, std::nullopt);
    EXPECT_EQ(r["args"], "");
    EXPECT_EQ(r["names"], "");
    EXPECT_EQ(r["reads"], "0");
    EXPECT_EQ(r["closes"], "0");
    EXPECT_EQ(r["channel2"], "none");
}

}  // namespace
}  // namespace startup
