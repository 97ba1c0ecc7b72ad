// zem_ipc_bench: a 64-byte message ping-pong between two processes through
// WriteMsg/ReadMsgWait, beside the same ping-pong over a raw SOCK_SEQPACKET
// socket pair with blocking send/recv, in the same run. Prints the median
// round trip of each over several rounds and their ratio.
//
//   zem_ipc_bench [ROUND_TRIPS_PER_ROUND] [ROUNDS]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "sdk/zem/zem.h"

namespace {

constexpr size_t messageSize = 64;

using Clock = std::chrono::steady_clock;

// Runs `echo` in a child process and `ping` here; returns ping's time per round trip.
double measure(int roundTrips, const std::function<void()>& echo, const std::function<bool(int)>& ping) {
    // The endpoints exist before the fork, so both processes start with both ends open and each
    // side has to close the one it does not use.
    pid_t pid = fork();
    if (pid == 0) {
        echo();
        // _exit skips exit handlers and stdio flushing, so output buffered before the fork is not
        // written a second time by the child.
        _exit(0);
    }
    auto start = Clock::now();
    bool ok = ping(roundTrips);
    auto took = Clock::now() - start;
    int st;
    // Returns only when the echo has ended, so ping must have closed its end by now, on failure
    // too. The clock was stopped before this, which keeps the child's exit out of the result.
    waitpid(pid, &st, 0);
    if (!ok) {
        std::fprintf(stderr, "zem_ipc_bench: ping-pong failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(took).count() / roundTrips;
}

double zemRound(int roundTrips) {
    auto ends = zem::NewChannel();
    if (!ends) {
        std::fprintf(stderr, "zem_ipc_bench: %s\n", ends.error().Message().c_str());
        std::exit(1);
    }
    zem::OwnedHandle a(ends->first), b(ends->second);
    auto echo = [&] {
        // The child inherited a copy of a. Were it left open, the parent's Reset would not close
        // the last one, the echo would never see its peer go, and waitpid would block.
        a.Reset();
        std::array<uint8_t, messageSize> buf{};
        for (;;) {
            auto n = zem::ReadMsgWait(b.Get(), buf, {});
            if (!n || !zem::WriteMsg(b.Get(), std::span<const uint8_t>(buf.data(), n->Bytes), {})) return;
        }
    };
    auto ping = [&](int count) {
        std::array<uint8_t, messageSize> msg{}, buf{};
        for (int i = 0; i < count; i++) {
            if (!zem::WriteMsg(a.Get(), msg, {})) return false;
            auto n = zem::ReadMsgWait(a.Get(), buf, {});
            if (!n || n->Bytes != messageSize) return false;
        }
        return true;
    };
    // Wraps ping so that a is closed whether it succeeded or stopped early.
    double ns = measure(roundTrips, echo, [&](int count) {
        bool ok = ping(count);
        a.Reset();  // ends the echo
        return ok;
    });
    return ns;
}

double rawRound(int roundTrips) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        std::perror("zem_ipc_bench: socketpair");
        std::exit(1);
    }
    auto echo = [&] {
        close(sv[0]);
        std::array<uint8_t, messageSize> buf{};
        for (;;) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            // recv gives 0 once the parent's end is closed, which ends the loop. MSG_NOSIGNAL
            // makes a send to a closed peer fail with an error instead of raising SIGPIPE.
            if (n <= 0 || send(sv[1], buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    };
    double ns = measure(roundTrips, echo, [&](int count) {
        close(sv[1]);
        std::array<uint8_t, messageSize> msg{}, buf{};
        bool ok = true;
        // A failure ends the loop through ok instead of returning, so the close below is still
        // reached.
        for (int i = 0; i < count && ok; i++) {
            ok = send(sv[0], msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size()) &&
                 recv(sv[0], buf.data(), buf.size(), 0) == static_cast<ssize_t>(messageSize);
        }
        close(sv[0]);
        return ok;
    });
    return ns;
}

double median(std::vector<double> v) {
    // v is a copy, so the caller's samples keep their order. Of 7 values index 3 is the middle; of
    // 4, index 2 is the upper of the two middle ones. An empty v has no element to return, which
    // main rules out by refusing rounds below 1.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that does not start with a number, so such arguments end in the usage
    // message below.
    int roundTrips = argc > 1 ? std::atoi(argv[1]) : 20'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (roundTrips <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: zem_ipc_bench [ROUND_TRIPS_PER_ROUND] [ROUNDS]\n");
        return 2;
    }
    // The default of 20,000 gives 2,001 warm-up round trips. The + 1 keeps the count above zero
    // when fewer than 10 are asked for, as measure divides by it.
    zemRound(roundTrips / 10 + 1);  // warm up both paths
    rawRound(roundTrips / 10 + 1);
    std::vector<double> ours, raw;
    for (int r = 0; r < rounds; r++) {  // interleaved, so load changes hit both alike
        ours.push_back(zemRound(roundTrips));
        raw.push_back(rawRound(roundTrips));
    }
    double o = median(ours), w = median(raw);
    fmt::print("64-byte ping-pong between two processes, median of {} rounds of {} round trips\n", rounds,
               roundTrips);
    fmt::print("  raw SEQPACKET send/recv      {:8.0f} ns per round trip\n", w);
    fmt::print("  zem WriteMsg/ReadMsgWait     {:8.0f} ns per round trip\n", o);
    fmt::print("  ratio zem/raw                {:8.2f}\n", o / w);
    return 0;
}
