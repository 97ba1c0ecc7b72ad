/*
 * Runs a Python TCP peer as a child process and turns the lines it prints into results. Start
 * writes the script to a temporary file and forks `ip netns exec` with the child's standard output
 * on a pipe; readLine cuts that stream into lines for WaitListening and Finish. A listening peer
 * prints two lines, so WaitListening has to take the first before Finish reads the report. Finish
 * reaps the child, and the destructor kills one that was not reaped.
 */
#include "tests/interop/linux_tcp_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

namespace interop {
namespace {

// The peer: listen or dial, send while receiving, report. Sockets give up
// after five minutes without progress, so a broken run ends.
constexpr const char* peerScript = R"PY(
import hashlib, random, socket, sys, threading, time
role, host, port, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
class NoDigest:
    def update(self, data):
        pass
    def hexdigest(self):
        return "-"
digest = hashlib.sha256 if sys.argv[6] == "sha256" else NoDigest
if role == "listen":
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(1)
    print("listening", flush=True)
    conn, _ = server.accept()
    server.close()
else:
    conn = socket.create_connection((host, port), timeout=30)
conn.settimeout(300)
started = time.monotonic()
received = [0, digest()]
def receive():
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            return
        received[0] += n
        received[1].update(view[:n])
reader = threading.Thread(target=receive)
reader.start()
block = bytearray(random.Random(seed).randbytes(1 << 20))
sent = digest()
left, i = count, 0
while left > 0:
    block[0:8] = i.to_bytes(8, "little")
    piece = memoryview(block)[: min(left, len(block))]
    conn.sendall(piece)
    sent.update(piece)
    left -= len(piece)
    i += 1
conn.shutdown(socket.SHUT_WR)
reader.join()
conn.close()
print("done", count, sent.hexdigest(), received[0], received[1].hexdigest(), time.monotonic() - started, flush=True)
)PY";

}  // namespace

platform::Result<std::unique_ptr<LinuxTCPPeer>> LinuxTCPPeer::Start(const std::string& netns, Role role,
                                                                    const std::string& host, uint16_t port,
                                                                    uint64_t sendBytes, uint64_t seed, Digest digest) {
    std::unique_ptr<LinuxTCPPeer> p(new LinuxTCPPeer());
    static int serial = 0;
    // Set before the file is opened, so the destructor removes the script after a failed return
    // below. The process id and the counter keep peers apart: the second one of process 4120 gets
    // /tmp/zem-tcp-peer-4120-1.py.
    p->script_ = fmt::format("/tmp/zem-tcp-peer-{}-{}.py", ::getpid(), serial++);
    FILE* f = std::fopen(p->script_.c_str(), "w");
    if (!f) return platform::Fail(platform::Error::New("interop: cannot write the peer's script"));
    std::fputs(peerScript, f);
    std::fclose(f);

    int pipefd[2];
    // Both ends close on exec, but the copy dup2 makes on descriptor 1 does not inherit that flag.
    // Once the parent has closed its own write end too, the peer's exit reaches readLine as end of
    // file.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return platform::Fail(platform::Error::New("interop: pipe failed"));
    const std::string portText = std::to_string(port), countText = std::to_string(sendBytes),
                      seedText = std::to_string(seed);
    const char* digestText = digest == Digest::SHA256 ? "sha256" : "none";
    // The order must match sys.argv[1] to sys.argv[6] in the script: role, host, port, count,
    // seed, digest. The pointers refer to the strings named above, which have to live until the
    // exec.
    const char* argv[] = {"ip",         "netns", "exec",          netns.c_str(),   "/usr/bin/python3",
                          p->script_.c_str(), role == Role::Listen ? "listen" : "dial", host.c_str(),
                          portText.c_str(),   countText.c_str(),   seedText.c_str(), digestText, nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return platform::Fail(platform::Error::New("interop: fork failed"));
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::execvp("ip", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    p->pid_ = pid;
    p->out_ = pipefd[0];
    return p;
}

// Bytes after the newline stay in buffered_ for the next call: "listening\ndone 5" returns
// "listening" and keeps "done 5". A last line without its newline is not returned; end of file
// then fails the call.
platform::Result<std::string> LinuxTCPPeer::readLine() {
    for (;;) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        char buf[512];
        ssize_t n = ::read(out_, buf, sizeof buf);  // blocks until the peer writes or ends
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return platform::Fail(platform::Error::New("interop: the Linux peer ended without a report"));
        buffered_.append(buf, size_t(n));
    }
}

// The script prints this line after its listen() call, so a connection made once this returns
// finds the port open. A dialing peer prints no such line, and its report would be consumed here
// instead.
platform::Status LinuxTCPPeer::WaitListening() {
    auto line = TRY(readLine());
    if (line != "listening")
        return platform::Fail(platform::Error::New(fmt::format("interop: the Linux peer said {:?}", line)));
    return platform::Ok();
}

platform::Result<LinuxTCPPeer::Report> LinuxTCPPeer::Finish() {
    // Checked only after wait4, so a peer that ended without a report is reaped as well.
    auto line = readLine();
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    // A reaped process id can be reused, so the destructor must no longer signal it.
    pid_ = -1;
    if (!line) return platform::Fail(line.error());
    Report r;
    std::istringstream in(*line);
    std::string word;
    in >> word >> r.Sent >> r.SentSHA256 >> r.Received >> r.ReceivedSHA256 >> r.Seconds;
    // A missing or malformed field sets the stream's fail state; merely reaching the end after the
    // last number does not.
    if (word != "done" || !in)
        return platform::Fail(platform::Error::New(fmt::format("interop: the Linux peer said {:?}", *line)));
    // Counted from the fork, so starting ip and Python is included, unlike in Seconds.
    r.CpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return r;
}

LinuxTCPPeer::~LinuxTCPPeer() {
    // Waiting without the kill could hang: a listener nobody dialed sits in accept, which has no
    // timeout.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);  // the peer this object started
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (!script_.empty()) ::unlink(script_.c_str());
}

}  // namespace interop
