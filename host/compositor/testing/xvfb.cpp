/*
 * Runs an X server as a child process and talks to it through command-line tools. Start launches
 * it and learns its display name from a pipe; Screenshot and Xdotool then pass that name to one
 * command per call. Screenshot hands the raw dump to ParseXwd, which checks sizes before it
 * touches pixels and converts them to 0xffRRGGBB. The object owns the child, so destroying it ends
 * the display.
 */
#include "host/compositor/testing/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "host/testing/netns.h"

extern char** environ;

namespace host::compositor::testing {
namespace {

platform::Error failure(std::string what) { return platform::Error::New("xvfb: " + what); }

uint32_t bigEndian(std::string_view d, size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint32_t(uint8_t(d[at + 3]));
}

// The mask's value scaled to 8 bits.
uint32_t channel(uint32_t pixel, uint32_t mask) {
    // A zero mask would make countr_zero return 32, and both the shift by 32 and the division by
    // zero are undefined.
    if (mask == 0) return 0;
    int shift = std::countr_zero(mask);
    uint32_t max = mask >> shift;
    // For mask 0xf800 the shift is 11 and max is 31, so a field value of 16 gives 16 * 255 / 31 =
    // 131, and 31 gives 255.
    return ((pixel & mask) >> shift) * 255 / max;
}

}  // namespace

platform::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
    // Xvfb picks a free display number and writes it on the pipe when it is
    // ready for clients (-displayfd): no guessed numbers, no waiting loop.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return platform::Fail(failure(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the dup2 gives the child a copy at descriptor 3 that
    // survives the exec, matching the "3" after -displayfd.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string screen = fmt::format("{}x{}x24", width, height);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
    std::unique_ptr<Xvfb> x(new Xvfb());
    int err = posix_spawnp(&x->pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read below would never see end of file when the
    // child exits without writing.
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        // No child exists, so the destructor must find no process to signal.
        x->pid_ = -1;
        return platform::Fail(failure(fmt::format("cannot start Xvfb: {}", std::strerror(err))));
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // An empty number means the pipe ended first. Returning here destroys x, whose destructor
    // signals and reaps the child.
    if (number.empty()) return platform::Fail(failure("Xvfb ended before it named its display"));
    x->display_ = ":" + number;
    return x;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    // Waiting reaps the child so that no zombie stays behind; a wait interrupted by a signal is
    // repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

platform::Result<Image> Xvfb::Screenshot() const {
    auto out = host::testing::Run(fmt::format("xwd -root -silent -display {}", display_));
    if (out.Status != 0) return platform::Fail(failure(fmt::format("xwd ended with status {}", out.Status)));
    return ParseXwd(out.Output);
}

platform::Status Xvfb::Xdotool(const std::string& args) const {
    auto out = host::testing::Run(fmt::format("DISPLAY={} xdotool {} 2>&1", display_, args));
    if (out.Status != 0) return platform::Fail(failure(fmt::format("xdotool {}: {}", args, out.Output)));
    return platform::Ok();
}

platform::Result<Image> ParseXwd(std::string_view d) {
    // The header: 25 big-endian 32-bit fields, then the window's name.
    if (d.size() < 100) return platform::Fail(failure("dump shorter than its header"));
    auto field = [&](int i) { return bigEndian(d, size_t(i) * 4); };
    uint32_t headerSize = field(0), version = field(1), format = field(2), width = field(4), height = field(5);
    uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
    uint32_t red = field(14), green = field(15), blue = field(16), colours = field(19);
    if (version != 7 || format != 2) return platform::Fail(failure("not a ZPixmap dump of version 7"));
    if (bitsPerPixel != 32 && bitsPerPixel != 24) return platform::Fail(failure("not 24 or 32 bits a pixel"));
    // The pixels follow the header and a colour table of 12 bytes an entry: a header of 105 bytes
    // and 256 colours put them at 105 + 3072 = 3177.
    uint64_t start = uint64_t(headerSize) + uint64_t(colours) * 12;
    uint64_t bytesPer = bitsPerPixel / 8;
    if (bytesPerLine < width * bytesPer || start + uint64_t(bytesPerLine) * height > d.size())
        return platform::Fail(failure("dump shorter than its pixels"));
    Image img{int(width), int(height), std::vector<uint32_t>(size_t(width) * height)};
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            // Rows are bytesPerLine apart, which may be more than width * bytesPer when lines are
            // padded.
            const auto* p = reinterpret_cast<const uint8_t*>(d.data() + start + uint64_t(y) * bytesPerLine + x * bytesPer);
            uint32_t v = 0;
            // Bytes 10 20 30 00 (hex) give 0x00302010 with byte order 0, and 0x10203000 otherwise.
            for (uint64_t i = 0; i < bytesPer; i++)
                v |= uint32_t(p[i]) << (8 * (byteOrder == 0 ? i : bytesPer - 1 - i));
            img.Pix[size_t(y) * width + x] =
                0xff000000u | channel(v, red) << 16 | channel(v, green) << 8 | channel(v, blue);
        }
    return img;
}

}  // namespace host::compositor::testing
