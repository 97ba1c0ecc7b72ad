/*
 * Exercises Spawn directly, without the request channel, using a small child program that reports
 * what it holds, exits with a given status or waits. A Program collects the executable, arguments
 * and handles and is moved into Spawn; the returned child is then waited for, killed or destroyed.
 * Reports come back over a channel whose other end was given to the child. The fixture compares
 * the number of open descriptors before and after each test, so every path, refusals included,
 * must close what it was given.
 */
#include "host/spawn/spawn.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "host/kernel/device.h"
#include "host/kernel/testing/open_fds.h"
#include "host/spawn/testing/test_child.h"
#include "sdk/zem/zem.h"

namespace host::spawn {
namespace {

using host::kernel::testing::OpenDescriptors;
using host::spawn::testing::TestChild;
using host::spawn::testing::TestChildPath;
using std::chrono::milliseconds;

// A report of the test child: "key=value" lines.
std::map<std::string, std::string> readReport(zem::Channel ch) {
    std::vector<uint8_t> buf(4096);
    auto n = zem::ReadWait(ch, buf);
    EXPECT_TRUE(n) << (n ? "" : n.error().Message());
    std::map<std::string, std::string> out;
    if (!n) return out;
    std::string text(buf.begin(), buf.begin() + static_cast<long>(*n));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

// Both ends with ownership, unlike zem::Channel, which is the bare handle of one end.
struct Channel {
    zem::OwnedHandle Mine, Theirs;
};
Channel newChannel() {
    auto ends = zem::NewChannel();
    EXPECT_TRUE(ends);
    if (!ends) return {};
    return {zem::OwnedHandle(ends->first), zem::OwnedHandle(ends->second)};
}

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = OpenDescriptors(); }
    // Runs after the test body's locals are destroyed, so owned handles are closed by then; bare
    // descriptors have to be closed by the test itself.
    void TearDown() override { EXPECT_EQ(OpenDescriptors(), before_); }
    int before_ = 0;
};

// The child holds exactly its start-up handles at 3, 4, 5 ..., nothing else of
// ours, and a device keeps its information on the way.
TEST_F(SpawnTest, ChildHoldsExactlyItsStartupHandles) {
    Channel report = newChannel();
    auto mem = zem::CreateMemory(4096);
    ASSERT_TRUE(mem);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // The child must report these values unchanged for position 5, the third handle:
    // 02:00:0a:00:00:07, then 1400 and 2.
    kernel::DeviceInfo info{{0x02, 0x00, 0x0a, 0x00, 0x00, 0x07}, 1400, 2};
    ASSERT_TRUE(kernel::RegisterDevice(sv[0], info));
    int wire = sv[1];
    Channel unrelated = newChannel();  // open in the parent, not given

    Program p = TestChild({"describe"});
    p.Handles.push_back(std::move(report.Theirs));
    p.Handles.emplace_back(*mem);
    // The Program owns sv[0] from here on, while sv[1] stays a bare descriptor that the test
    // closes at the end.
    p.Handles.emplace_back(static_cast<zem::Handle>(sv[0]));
    auto child = Spawn(std::move(p));
    ASSERT_TRUE(child) << child.error().Message();

    auto r = readReport(report.Mine.Get());
    // Three standard streams and three given handles. A leak of `unrelated`, `wire` or the
    // parent's report end would add a number.
    EXPECT_EQ(r["fds"], "0,1,2,3,4,5");
    EXPECT_EQ(r["handles"], "3,4,5");
    EXPECT_EQ(r["devices"], "5=02:00:0a:00:00:07/1400/2");
    EXPECT_EQ(child->Wait(), 0);

    // The handles went to the child: the parent's copies are closed.
    EXPECT_FALSE(kernel::DeviceOf(sv[0]));
    close(wire);
    report = {};
    unrelated = {};
}

TEST_F(SpawnTest, ProgramFromAMemoryObject) {
    std::ifstream file(TestChildPath(), std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    auto mem = zem::CreateMemory(image.size());
    ASSERT_TRUE(mem);
    {
        // The mapping lives in its own block, so it is gone before the object is started as a
        // program.
        auto view = zem::Mapping::Map(*mem, static_cast<int64_t>(image.size()), true);
        ASSERT_TRUE(view);
        std::copy(image.begin(), image.end(), view->data());
    }

    Channel report = newChannel();
    Program p;
    // Hands ownership of the memory object to the Program, so it must not be closed here as well.
    p.Executable.Reset(*mem);
    p.Argv = {"describe"};
    p.Handles.push_back(std::move(report.Theirs));
    auto child = Spawn(std::move(p));
    ASSERT_TRUE(child) << child.error().Message();
    auto r = readReport(report.Mine.Get());
    EXPECT_EQ(r["fds"], "0,1,2,3") << "the executable's descriptor stays behind";
    EXPECT_EQ(r["handles"], "3");
    EXPECT_EQ(child->Wait(), 0);
}

TEST_F(SpawnTest, ExitStatusKillAndCleanup) {
    auto exits = Spawn(TestChild({"exit", "7"}));
    ASSERT_TRUE(exits);
    EXPECT_EQ(exits->Wait(milliseconds(30'000)), 7);
    EXPECT_EQ(exits->Wait(), 7) << "the status is kept";

    Channel ch = newChannel();
    Program p = TestChild({"wait"});
    p.Handles.push_back(std::move(ch.Theirs));
    auto waits = Spawn(std::move(p));
    ASSERT_TRUE(waits);
    // Running out of time is an error but leaves the child alone, so it can still be killed and
    // waited for below.
    auto early = waits->Wait(milliseconds(50));
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(ErrTimedOut));
    EXPECT_TRUE(waits->Kill());
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(waits->Wait(), 128 + SIGKILL);

    pid_t pid;
    {
        Program q = TestChild({"wait"});
        Channel ch2 = newChannel();
        q.Handles.push_back(std::move(ch2.Theirs));
        // Declared after ch2 and so destroyed before it: the channel is still open when the
        // destructor ends the child.
        auto left = Spawn(std::move(q));
        ASSERT_TRUE(left);
        pid = left->Pid();
    }  // destroyed while running: killed and reaped
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SpawnTest, RefusedProgramsGiveTheirHandlesBack) {
    struct Case {
        const char* Name;
        host::spawn::Program Program;
        const platform::Error& Want;
    };
    // A negative `attached` leaves the Program without a message, while 0 gives it a message that
    // carries no handles.
    auto withHandles = [](Program p, int handles, int attached) {
        for (int i = 0; i < handles; i++) {
            auto m = zem::CreateMemory(4096);
            p.Handles.emplace_back(m ? *m : zem::noHandle);
        }
        if (attached >= 0) {
            p.Message.emplace();
            for (int i = 0; i < attached; i++) {
                auto m = zem::CreateMemory(4096);
                p.Message->Attached.emplace_back(m ? *m : zem::noHandle);
            }
        }
        return p;
    };
    Program missing;
    missing.Path = "/nonexistent/zem-program";
    // The message rows differ in what breaks: one handle leaves position 1 empty, which is a
    // layout error, while two handles with nine attached exceed the size allowed.
    Case cases[] = {
        {"no program", withHandles(Program{}, 2, -1), ErrNoProgram},
        {"missing file", withHandles(std::move(missing), 2, -1), ErrStart},
        {"message without handle 1", withHandles(TestChild({"exit", "0"}), 1, 0), ErrMessageLayout},
        {"message with too many handles", withHandles(TestChild({"exit", "0"}), 2, 9), ErrMessageTooLarge},
        {"no handle at a position", withHandles(TestChild({"exit", "0"}), 0, -1), ErrBadHandle},
    };
    // Added after the table is built because withHandles puts memory objects in place; this row
    // has no other handle, so position 0 is the bad one.
    cases[4].Program.Handles.emplace_back(zem::noHandle);
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The Program is moved in even though it will be refused; the fixture's count then shows
        // whether its handles were closed.
        auto r = Spawn(std::move(c.Program));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(c.Want)) << r.error().Message();
    }
}

}  // namespace
}  // namespace host::spawn
