// files_bench: reading and writing a 64 MiB file through the file layer and
// the file service (zem-files, a process of its own, over a channel), beside
// the host's plain read and write of the same file, in the same run.
//
//   files_bench [ROUNDS]   (default 5; the best round of each is shown)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/files/process.h"
#include "host/files/testing/temp_dir.h"
#include "sdk/files/files.h"

namespace {

// 64u << 20 is 67,108,864 bytes. The buffers in main and the rates in row both use it, while the
// heading and the labels spell the size out and have to be changed along with it.
constexpr size_t fileSize = 64u << 20;
constexpr double mib = 1024.0 * 1024.0;

// The start value of 1e300 is above any real time, so the first round always replaces it. A round
// that returns false ends the program, so a short or failed transfer can't pass for a fast one.
double bestSeconds(int rounds, const std::function<bool()>& run) {
    double best = 1e300;
    for (int i = 0; i < rounds; i++) {
        auto start = std::chrono::steady_clock::now();
        if (!run()) {
            fmt::print(stderr, "files_bench: a round failed\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Opening, truncating and closing count towards the time, as they do in hostWrite. The whole
// buffer goes down in one Pwrite at offset 0, and the round succeeds only if Err tests true, every
// byte was taken and Close succeeds.
bool layerWrite(const std::vector<uint8_t>& data) {
    auto f = files::Open("/data/bench.bin", O_WRONLY | O_CREAT | O_TRUNC);
    if (!f) return false;
    files::Transfer t = (*f)->Pwrite(data, 0);
    return t.Err && t.Bytes == data.size() && (*f)->Close();
}

// The size of buf decides how much is asked for, so the caller must size it to the file; fewer
// bytes fail the round.
bool layerRead(std::vector<uint8_t>& buf) {
    auto f = files::Open("/data/bench.bin", O_RDONLY);
    if (!f) return false;
    files::Transfer t = (*f)->Pread(buf, 0);
    return t.Err && t.Bytes == buf.size() && (*f)->Close();
}

// The host's plain write(2) and read(2) of the file, `piece` bytes a call.
bool hostWrite(const std::string& path, const std::vector<uint8_t>& data, size_t piece) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    for (size_t at = 0; at < data.size();) {
        // write may take less than it was offered, so the offset moves by what it returned. With 1
        // MiB pieces and no short writes, 64 MiB takes 64 calls; the min trims the last piece when
        // the size is not a multiple.
        ssize_t n = ::write(fd, data.data() + at, std::min(piece, data.size() - at));
        // The comma closes the descriptor first and then yields false as the return value.
        if (n <= 0) return ::close(fd), false;
        at += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

bool hostRead(const std::string& path, std::vector<uint8_t>& buf, size_t piece) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t at = 0;
    while (at < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + at, std::min(piece, buf.size() - at));
        // Both an error and an early end of file leave the loop here; the comparison with
        // buf.size() below then turns either into a failed round.
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
    return at == buf.size();
}

// The last column is the reference time over this row's time: 20 ms against 40 ms prints x0.50, so
// below 1 means slower than the reference. The rate is 64 MiB over the seconds, so 0.04 s gives
// 1600 MiB/s.
void row(const char* what, double seconds, double reference) {
    fmt::print("  {:<44} {:8.1f} MiB/s  {:7.1f} ms   x{:.2f}\n", what, fileSize / mib / seconds, seconds * 1e3,
               reference / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and max lifts that to 1; with no rounds
    // bestSeconds would return its 1e300.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    host::files::testing::TempDir root;
    auto service = host::files::ServiceProcess::Start(
        host::files::ProcessOptions{.Program = ZEM_FILES_PROGRAM, .Root = root / "var", .User = "bench"});
    if (!service) {
        fmt::print(stderr, "files_bench: {}\n", service.error());
        return 1;
    }
    auto ch = (*service)->Connect("bench");
    if (!ch) return 1;
    if (auto mounted = files::Mount(ch->Release()); !mounted) {
        fmt::print(stderr, "files_bench: mount: {}\n", mounted.error());
        return 1;
    }
    // The host's own path to the file that layerWrite and layerRead open as /data/bench.bin. It
    // depends on the root and the user given to Start above, so they must change together.
    std::string hostPath = root / "var/users/bench/data/bench/bench.bin";

    std::vector<uint8_t> data(fileSize), buf(fileSize);
    // The product is computed in size_t and the cast keeps the low 8 bits after the shift, so
    // data[1] is 187. buf starts as zeros and so differs from data until something is read into
    // it.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);

    // Writes come before reads because the reads need the file at full size. The layer writes
    // last, so all the reads, the host's included, see the file as the layer left it.
    double hostW32 = bestSeconds(rounds, [&] { return hostWrite(hostPath, data, files::MaxData); });
    double hostW = bestSeconds(rounds, [&] { return hostWrite(hostPath, data, 1u << 20); });
    double layerW = bestSeconds(rounds, [&] { return layerWrite(data); });
    double hostR32 = bestSeconds(rounds, [&] { return hostRead(hostPath, buf, files::MaxData); });
    double hostR = bestSeconds(rounds, [&] { return hostRead(hostPath, buf, 1u << 20); });
    double layerR = bestSeconds(rounds, [&] { return layerRead(buf); });
    // buf holds what the last round of layerRead delivered; the rounds themselves check only
    // lengths, so this is where the contents are compared.
    if (buf != data) {
        fmt::print(stderr, "files_bench: the file read back differs\n");
        return 1;
    }

    fmt::print("files_bench: a 64 MiB file, best of {} rounds; x = the host's 1 MiB calls' time / this one's\n",
               rounds);
    fmt::print("write\n");
    row("host write(2), 1 MiB a call", hostW, hostW);
    row("host write(2), 32 KiB a call", hostW32, hostW);
    row("file layer -> zem-files (32 KiB requests)", layerW, hostW);
    fmt::print("read\n");
    row("host read(2), 1 MiB a call", hostR, hostR);
    row("host read(2), 32 KiB a call", hostR32, hostR);
    row("file layer -> zem-files (32 KiB requests)", layerR, hostR);
    fmt::print("ratio (file layer / host 1 MiB): write {:.2f}x slower, read {:.2f}x slower\n", layerW / hostW,
               layerR / hostR);
    return 0;
}
