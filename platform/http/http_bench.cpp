// Downloads through the HTTP client beside the same downloads by the curl
// command, in one run, from the same local servers: plain HTTP/1.1 from
// python3's http.server and HTTPS with HTTP/2 from nghttpd with a local
// authority. The client's connections come from hooks over the host's
// loopback TCP (with this machine's libcurl they pass a relay, which is part
// of what is measured). Prints MB/s and CPU seconds per MiB of each, and the
// ratios ours/curl.
// Usage: http_bench [MiB]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/testing/loopback_hooks.h"
#include "platform/http/testing/tls_server.h"

namespace {

using namespace platform;
using namespace platform::http;
using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// User plus system time of the whole process so far, so work on other threads counts, while the
// curl child process does not.
double cpuSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

struct Figures {
    double Wall = 0;  // seconds
    double Cpu = 0;   // seconds
    uint64_t Bytes = 0;
};

Result<Figures> ours(const Client& client, const std::string& url) {
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // The counter runs from the start of the process, so the cost is the difference between two
    // readings.
    double cpu0 = cpuSelf();
    auto t0 = Clock::now();
    auto r = TRY(client.Get({.URL = url, .Sink = WriteTo(null.Get())}));
    Figures f;
    f.Wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.Cpu = cpuSelf() - cpu0;
    f.Bytes = r.BodyBytes;
    // An error page can arrive as a complete transfer too, so the figures count only with status
    // 200.
    if (r.Status != 200) return Fail(Error::New(fmt::format("{}: {}", url, r.StatusText())));
    return f;
}

// Times the command from before the fork until it has ended, so process start is part of curl's
// figures. The arguments come by value because execvp takes writable text; argv points into args,
// which must stay unchanged once argv is filled.
Result<Figures> theirs(std::vector<std::string> args, uint64_t bytes) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return Fail(Error::New("fork failed"));
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child, so no earlier reading has to be subtracted.
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    Figures f;
    f.Wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.Cpu = seconds(u.ru_utime) + seconds(u.ru_stime);
    f.Bytes = bytes;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error::New("curl failed"));
    return f;
}

void print(const char* what, const Figures& o, const Figures& t) {
    // Speed counts MB of 10^6 bytes, CPU cost MiB of 2^20: 268435456 bytes in 2 s give 134.2 MB/s,
    // and 0.512 CPU seconds over those 256 MiB give 0.002 s/MiB. A speed ratio above 1 means the
    // client is faster, a CPU ratio above 1 that it costs more.
    double mib = double(o.Bytes) / (1 << 20);
    double oRate = double(o.Bytes) / 1e6 / o.Wall, tRate = double(t.Bytes) / 1e6 / t.Wall;
    double oCpu = o.Cpu / mib, tCpu = t.Cpu / mib;
    fmt::print("{:<16} ours {:8.1f} MB/s {:8.5f} CPU s/MiB | curl {:8.1f} MB/s {:8.5f} CPU s/MiB | ratio {:5.2f} speed, {:5.2f} CPU\n",
               what, oRate, oCpu, tRate, tCpu, oRate / tRate, oCpu / tCpu);
}

int run(uint64_t mib) {
    auto dir = testing::TempDir::Make();
    if (!dir) return fmt::print(stderr, "http_bench: {}\n", dir.error()), 1;
    std::string www = dir->Path() + "/www";
    ::mkdir(www.c_str(), 0700);
    {
        // The inner block closes the file, and so flushes it, before a server reads it.
        std::ofstream out(www + "/file.bin", std::ios::binary);
        std::string block(1 << 20, 0);
        // 131 is odd, so i * 131 passes through all 256 byte values before it repeats; i / 4099
        // adds one more every 4099 bytes, which shifts that pattern along the block.
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + i / 4099);
        for (uint64_t i = 0; i < mib; ++i) out.write(block.data(), std::streamsize(block.size()));
    }
    uint64_t bytes = mib << 20;
    testing::LoopbackHooks hooks({{"bench.test", {IPv4{{127, 0, 0, 1}}}}});

    auto ca = testing::LocalCA::Make(dir->Path(), "bench");
    if (!ca) return fmt::print(stderr, "http_bench: {}\n", ca.error()), 1;
    auto pair = ca->Issue("bench", {"bench.test"});
    if (!pair) return fmt::print(stderr, "http_bench: {}\n", pair.error()), 1;
    auto client = Client::New({.ExtraRoots = ca->CertPEM(), .Hooks = hooks.Get()});
    if (!client) return fmt::print(stderr, "http_bench: {}\n", client.error()), 1;

    fmt::print("downloading {} MiB to /dev/null, ours (platform/http) and the curl command, same servers\n", mib);
    struct Server {
        const char* What;
        Result<std::unique_ptr<testing::ServerProcess>> (*Start)(const std::string&, const testing::KeyPair&);
        const char* Scheme;
        std::vector<std::string> CurlArgs;
    } servers[] = {
        {"http/1.1 python",
         [](const std::string& root, const testing::KeyPair&) { return testing::StartPythonHTTP(root); }, "http", {}},
        {"https/2 nghttpd", testing::StartNghttpd, "https", {"--http2", "--cacert", dir->Path() + "/bench-ca.pem"}},
    };
    for (auto& s : servers) {
        // Lives for one pass of the loop, so this server object is destroyed before the next one
        // starts.
        auto server = s.Start(www, *pair);
        if (!server) return fmt::print(stderr, "http_bench: {}\n", server.error()), 1;
        uint16_t port = (*server)->Port();
        std::string url = fmt::format("{}://bench.test:{}/file.bin", s.Scheme, port);
        auto o = ours(**client, url);
        if (!o) return fmt::print(stderr, "http_bench: {}\n", o.error()), 1;
        // -f turns an HTTP error status into a failed exit, which theirs() depends on; --resolve
        // gives curl the loopback address for the test name without a DNS lookup.
        std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "--resolve",
                                         fmt::format("bench.test:{}:127.0.0.1", port)};
        args.insert(args.end(), s.CurlArgs.begin(), s.CurlArgs.end());
        args.push_back(url);
        auto t = theirs(args, bytes);
        if (!t) return fmt::print(stderr, "http_bench: {}\n", t.error()), 1;
        // curl's figures take the file size for granted, so the client's count must equal it, or
        // the ratios would compare different amounts of work.
        if (o->Bytes != bytes) return fmt::print(stderr, "http_bench: got {} of {} bytes\n", o->Bytes, bytes), 1;
        print(s.What, *o, *t);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
    return run(mib);
}
