// zem_test_app: an app that the spawner's tests start through the spawn
// channel. It says what it was started with, on the channels it was given:
//
//   handle 0 (its compositor connection): "name=ARGV0\nargs=A|B\n
//            handles=3,4,5\nnetwork=yes|no\napps=yes|no\ngreeting=$ZEM_TEST_GREETING\n"
//   handle 1 (its file service connection): "hello files"
//   the handle named "network", when it has one: "hello network"
//   the handle named "apps", when it has one: "hello apps"
//   standard output: "ARGV0: started"
//
// then waits until handle 0's peer closes and exits 0.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sdk/startup/startup.h"
#include "sdk/zem/zem.h"

namespace {

std::string join(const std::vector<std::string>& items, char sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argc > 0 ? argv[0] : "";
    std::vector<std::string> args = startup::Args();
    auto network = startup::Handle("network");
    auto apps = startup::Handle("apps");
    auto handles = zem::StartupHandles();
    if (handles.size() < 2) return 2;

    std::vector<std::string> positions;
    for (zem::Handle h : handles) positions.push_back(std::to_string(h));
    const char* greeting = std::getenv("ZEM_TEST_GREETING");

    std::printf("%s: started\n", name.c_str());
    std::fflush(stdout);
    (void)zem::Write(handles[1], "hello files");
    if (network) (void)zem::Write(*network, "hello network");
    if (apps) (void)zem::Write(*apps, "hello apps");
    (void)zem::Write(handles[0], fmt::format("name={}\nargs={}\nhandles={}\nnetwork={}\napps={}\ngreeting={}\n", name,
                                             join(args, '|'), join(positions, ','), network ? "yes" : "no",
                                             apps ? "yes" : "no", greeting ? greeting : ""));

    std::array<uint8_t, 16> buf{};
    while (zem::ReadWait(handles[0], buf)) {
    }
    return 0;
}
