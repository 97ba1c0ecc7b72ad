// The file layer in processes of their own: a writer killed part-way never
// leaves a partly written file where a whole one was, and Mount sets up a
// real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "host/files/testing/local_service.h"
#include "host/spawn/spawn.h"
#include "platform/signal.h"
#include "sdk/files/files.h"
#include "sdk/files/testing/proxy.h"
#include "sdk/zem/zem.h"

namespace files {
namespace {

using host::files::testing::LocalService;
using testing::Proxy;
using testing::Seen;

// Reads the host's file directly, past the service and the layer. A missing file reads as an empty
// string, the same as an empty one.
std::string readHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeHost(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// Takes one message of at most 1024 bytes. A failed read comes back as text, so the comparison in
// the test fails and shows the reason.
std::string readText(zem::Channel ch) {
    std::array<uint8_t, 1024> buf{};
    auto n = zem::ReadWait(ch, buf);
    if (!n) return "error: " + n.error().Message();
    return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

// A writer child: handle 0 reports to `report`, handle 1 is its file channel.
host::spawn::Process startWriter(std::vector<std::string> argv, zem::OwnedHandle files, zem::OwnedHandle& report) {
    auto ends = zem::NewChannel();
    EXPECT_TRUE(ends);
    report.Reset(ends->first);
    host::spawn::Program p;
    p.Path = FILES_TEST_WRITER;
    p.Argv = std::move(argv);
    p.Handles.push_back(zem::OwnedHandle(ends->second));
    p.Handles.push_back(std::move(files));
    auto child = host::spawn::Spawn(std::move(p));
    EXPECT_TRUE(child) << child.error().Message();
    return std::move(*child);
}

// One moment at which the writer dies: the proxy callback kills it on seeing request number Nth of
// kind Op, and Then says whether that request still reaches the service.
struct KillPoint {
    const char* Name;
    uint32_t Op;
    int Nth;  // the nth request of that kind
    Proxy::Action Then;
    bool NewContent;  // what the file holds afterwards
};

class KilledWriterTest : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KilledWriterTest, LeavesTheOldFileOrTheNewOneWhole) {
    const KillPoint& point = GetParam();
    LocalService service;
    ASSERT_TRUE(service.Ok()) << service.Error();
    zem::OwnedHandle files = service.Connect("apps");  // makes the client's folders
    std::string target = service.DataOf("apps") + "/settings.json";
    // Old and new content differ in both length and letter, so a mixture of the two or a cut file
    // matches neither.
    const std::string old(200'000, 'o');
    writeHost(target, old);
    // At MaxData (32,768) bytes a request, nine writes carry 294,912 bytes and the tenth the last
    // 5,088.
    constexpr size_t newSize = 300'000;  // ten write requests

    // What the callback captures is declared outside the block below, so it outlives the proxy
    // that uses it.
    std::atomic<pid_t> pid{0};
    platform::Signal started;
    std::atomic<bool> killed{false};
    int count = 0;
    {
        Proxy proxy(std::move(files), [&](const Seen& s) {
            // The count goes up only for requests of the wanted kind. Once past Nth, later ones
            // are simply forwarded.
            if (s.Op != point.Op || ++count != point.Nth) return Proxy::Action::Forward;
            // The first requests can arrive before startWriter has returned and pid is set.
            // Without this wait, kill could be called with pid 0, which signals the test's own
            // process group.
            started.Wait();
            ::kill(pid.load(), SIGKILL);
            killed = true;
            // The writer has been sent SIGKILL by now, so a forwarded rename takes effect without
            // it, and a dropped one leaves the old file in place.
            return point.Then;
        });
        zem::OwnedHandle report;
        // The last argument is the fill byte as a number: 110 is 'n', and 120 further down is 'x'.
        auto child = startWriter({"replace", "/data/settings.json", std::to_string(newSize), "110"}, proxy.Client(),
                                 report);
        pid = child.Pid();
        started.Fire();
        // 128 + 9 = 137 shows that the writer died from the signal and did not finish on its own.
        EXPECT_EQ(child.Wait(), 128 + SIGKILL);
        // Leaving the block waits for the proxy, and with it for the
        // service to finish the request it was given.
    }
    // Without a kill, the checks below would say nothing about an interrupted writer.
    ASSERT_TRUE(killed.load()) << "the writer was killed at " << point.Name;
    std::string now = readHost(target);
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of letters;
    // the message gives the size and the first 16.
    EXPECT_TRUE(now == (point.NewContent ? std::string(newSize, 'n') : old))
        << point.Name << ": " << now.size() << " bytes, starting " << now.substr(0, 16);

    // The next writer replaces the leftover ".new" and finishes.
    zem::OwnedHandle report;
    // The leftover may be far longer than these 1000 bytes. If it were not truncated, its tail
    // would follow the new content and the comparison below would fail.
    auto next = startWriter({"replace", "/data/settings.json", "1000", "120"}, service.Connect("apps"), report);
    EXPECT_EQ(readText(report.Get()), "done");
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_TRUE(readHost(target) == std::string(1000, 'x'));
    struct stat st;
    EXPECT_NE(::stat((target + ".new").c_str(), &st), 0) << "no .new left behind";
}

// The old content is expected at each point up to the rename, and the new one once the rename is
// passed on. Tests are named by index, Point0 to Point4, because the descriptions hold spaces and
// commas, which test names cannot.
INSTANTIATE_TEST_SUITE_P(
    Points, KilledWriterTest,
    ::testing::Values(KillPoint{"the first write", OpWrite, 1, Proxy::Action::Forward, false},
                      KillPoint{"a write half-way", OpWrite, 5, Proxy::Action::Forward, false},
                      KillPoint{"the sync", OpSync, 1, Proxy::Action::Forward, false},
                      KillPoint{"the rename, held back", OpRename, 1, Proxy::Action::Drop, false},
                      KillPoint{"the rename, passed on", OpRename, 1, Proxy::Action::Forward, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return "Point" + std::to_string(info.index); });

// Runs the writer's "mount" mode against a service that grants requests and one that refuses them.
// On Linux errno 38 is ENOSYS, which RequestPermission returns before Mount, and 13 is EACCES, the
// refusal.
TEST(MountInAProcess, MountsSetsTheEnvironmentAndAsks) {
    struct Case {
        host::files::Policy Answer;
        const char* After;
    } cases[] = {{host::files::Policy::Allow, "ok"}, {host::files::Policy::Deny, "errno 13"}};
    for (const Case& c : cases) {
        LocalService service(host::files::ServiceOptions{.Answer = c.Answer});
        ASSERT_TRUE(service.Ok()) << service.Error();
        zem::OwnedHandle report;
        auto child = startWriter({"mount"}, service.Connect("web"), report);
        // The whole report is compared as one message, so the order of its lines matters too.
        EXPECT_EQ(readText(report.Get()), fmt::format("before=errno 38\nsystem=errno 38\nmount=ok\nHOME=/home/ann\n"
                                                      "USER=ann\nafter={}\n",
                                                      c.After));
        EXPECT_EQ(child.Wait(), 0);
    }
}

}  // namespace
}  // namespace files
