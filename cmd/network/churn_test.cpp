// Clients that come and go leave nothing behind in the service: after a
// thousand of them it holds no more descriptors than before, no thread of
// theirs, and no more threads than its pool of idle workers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "cmd/network/testing/running_service.h"
#include "platform/fd.h"

namespace network::testing {
namespace {

// The numeric entries of a folder of /proc: descriptors or threads.
std::set<int> entries(const std::string& dir) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(std::stoi(e.path().filename()));
    return out;
}

// A thread's name.
std::string name(const std::string& tasks, int tid) {
    std::ifstream in(fmt::format("{}/{}/comm", tasks, tid));
    std::string n;
    std::getline(in, n);
    return n;
}

// Waits, on the kernel's word, for the thread `tid` to end; false when it
// still runs after `limit`.
bool threadEnds(int tid, std::chrono::milliseconds limit) {
    constexpr unsigned pidfdThread = O_EXCL;  // PIDFD_THREAD
    int fd = int(::syscall(SYS_pidfd_open, tid, pidfdThread));
    if (fd < 0) return true;  // already gone
    platform::Fd owned(fd);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 1;
}

TEST(Churn, AThousandClientsLeaveNoDescriptorOrThreadBehind) {
    auto s = RunningService::Start();
    ASSERT_TRUE(s) << s.error().Message();
    RunningService& service = **s;
    ASSERT_TRUE(service.Status().WaitUp());
    std::string fds = fmt::format("/proc/{}/fd", service.Pid()), tasks = fmt::format("/proc/{}/task", service.Pid());

    auto session = [&](int n) {
        auto c = service.Connect(RunningService::Manifest("files", {"network"}));
        ASSERT_TRUE(c) << c.error().Message();
        ASSERT_TRUE((*c)->Send(fmt::format(R"({{"id":{},"op":"info"}})", 2 * n)));
        ASSERT_TRUE((*c)->Send(fmt::format(R"({{"id":{},"op":"resolve","host":"10.0.2.2"}})", 2 * n + 1)));
        for (int k = 0; k < 2; k++) ASSERT_TRUE((*c)->Next()) << "client " << n;
    };
    // Whatever the first client starts for good is part of the baseline.
    session(0);
    std::set<int> fdsBefore = entries(fds), tasksBefore = entries(tasks);

    for (int n = 1; n <= 1000; n++) {
        session(n);
        if (HasFatalFailure()) return;
    }
    // Each client's loop runs on a thread of its own that closes the
    // client's channel, once its requests have replied, and then ends.
    for (int tid : entries(tasks))
        if (name(tasks, tid) == "client") EXPECT_TRUE(threadEnds(tid, std::chrono::seconds(10))) << "thread " << tid;
    std::set<int> fdsAfter = entries(fds), tasksAfter = entries(tasks);
    EXPECT_LE(fdsAfter.size(), fdsBefore.size()) << "descriptors: " << fdsBefore.size() << " before, "
                                                 << fdsAfter.size() << " after";
    // Requests run on reused threads, of which at most 64 wait idle.
    EXPECT_LE(tasksAfter.size(), tasksBefore.size() + 64) << "threads: " << tasksBefore.size() << " before, "
                                                          << tasksAfter.size() << " after";
}

}  // namespace
}  // namespace network::testing
