// A TCP peer on the Linux side: a small Python program run in a network
// namespace that listens or dials, sends a given number of bytes while it
// receives everything the other side sends, and reports the length and
// SHA-256 of both streams (unless told not to digest them), the time from
// connection to its end and the CPU time it used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"

namespace interop {

class LinuxTCPPeer {
public:
    enum class Role { Listen, Dial };
    // Benchmarks leave the digests out: hashing in Python costs more CPU than
    // the kernel's TCP does and would cap the peer's throughput.
    enum class Digest { SHA256, None };
    // Starts the peer in namespace `netns`: it listens on (or dials) host:port
    // and then sends `SendBytes` bytes, different for each `seed`.
    static platform::Result<std::unique_ptr<LinuxTCPPeer>> Start(const std::string& netns, Role role,
                                                                 const std::string& host, uint16_t port,
                                                                 uint64_t sendBytes, uint64_t seed,
                                                                 Digest digest = Digest::SHA256);
    // A listening peer: waits until it listens.
    platform::Status WaitListening();

    struct Report {
        uint64_t Sent = 0;
        std::string SentSHA256;
        uint64_t Received = 0;
        std::string ReceivedSHA256;  // "-" for both when not digested
        double Seconds = 0;          // from the connection's start to its end
        double CpuSeconds = 0;  // user and system time of the peer's process
    };
    // Waits for the peer to finish and reads its report.
    platform::Result<Report> Finish();

    ~LinuxTCPPeer();  // ends a peer still running

private:
    LinuxTCPPeer() = default;
    platform::Result<std::string> readLine();

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::string script_;
};

}  // namespace interop
