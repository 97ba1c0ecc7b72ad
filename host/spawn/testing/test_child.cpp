// zem_test_child: a Zem process that tests start with host::spawn and that
// acts according to its first argument. It reports on start-up handle 0.
//
//   startup NAME...   read the start-up message (Args, then Handle for each
//                     name, twice), write "hello NAME" on each named handle
//                     found, report what it saw and which kernel calls the
//                     reading made
//   relay             for every message on handle 0: write "hello from child"
//                     on each attached channel, then answer "got N"; until
//                     handle 0's peer closes
//   memory SIZE       map the memory object at handle 1, write "child" at
//                     offset 0, say "mapped", wait for "check", answer with
//                     the text at offset 2048
//   write-exit TEXT   write TEXT (unless empty) on handle 0 and exit
//   describe          report its open descriptors, start-up handles and the
//                     device information of each start-up handle
//   wait              wait until handle 0's peer closes
//   exit CODE         exit with CODE
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "abi/calls.h"
#include "host/kernel/entry.h"
#include "sdk/startup/startup.h"
#include "sdk/zem/zem.h"

namespace {

zem::Channel reportChannel() {
    auto handles = zem::StartupHandles();
    return handles.empty() ? zem::noHandle : handles[0];
}

void report(const std::string& text) { (void)zem::Write(reportChannel(), text); }

std::string join(const std::vector<std::string>& items, char sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// Kernel calls made while the start-up message is read.
std::atomic<int> channelReads{0};
std::atomic<int> closes{0};
std::atomic<uint64_t> lastClosed{0};

void watch(uint64_t number, const uint64_t (&args)[6]) {
    if (number == zem::abi::SysChannelRead) channelReads++;
    if (number == zem::abi::SysHandleClose) {
        closes++;
        lastClosed = args[0];
    }
}

int startupMode(const std::vector<std::string>& names) {
    auto handles = zem::StartupHandles();
    host::kernel::SetCallObserver(watch);
    std::vector<std::string> args = startup::Args();
    std::vector<std::string> found;
    std::vector<zem::Handle> foundHandles;
    for (int round = 0; round < 2; round++) {
        for (const std::string& name : names) {
            auto h = startup::Handle(name);
            if (round == 0 && h) {
                found.push_back(name);
                foundHandles.push_back(*h);
            }
        }
    }
    host::kernel::SetCallObserver(nullptr);

    std::string channel2 = "none";
    if (handles.size() > 2) {
        auto w = zem::Wait(handles[2], zem::SigReadable, 0);
        channel2 = !w && w.error().Is(zem::ErrBadHandle) ? "closed" : "open";
    }
    for (size_t i = 0; i < found.size(); i++) {
        (void)zem::Write(foundHandles[i], "hello " + found[i]);
    }
    report(fmt::format("args={}\nnames={}\nreads={}\ncloses={}\nclosed={}\nchannel2={}\n", join(args, '|'),
                       join(found, ','), channelReads.load(), closes.load(), lastClosed.load(), channel2));
    return 0;
}

int relayMode() {
    zem::Channel ch = reportChannel();
    std::vector<uint8_t> buf(65'536);
    std::array<zem::Handle, 8> handles{};
    for (;;) {
        auto got = zem::ReadMsgWait(ch, buf, handles);
        if (!got) return got.error().Is(zem::ErrPeerClosed) ? 0 : 1;
        for (size_t i = 0; i < got->Handles; i++) {
            zem::OwnedHandle h(handles[i]);
            (void)zem::Write(h.Get(), "hello from child");
        }
        report(fmt::format("got {}", got->Handles));
    }
}

int memoryMode(int64_t size) {
    auto handles = zem::StartupHandles();
    if (handles.size() < 2) return 2;
    auto mapping = zem::Mapping::Map(handles[1], size, true);
    if (!mapping) {
        report("map failed: " + mapping.error().Message());
        return 1;
    }
    std::memcpy(mapping->data(), "child", 6);
    report("mapped");
    std::array<uint8_t, 64> buf{};
    auto n = zem::ReadWait(handles[0], buf);
    if (!n || std::string_view(reinterpret_cast<char*>(buf.data()), *n) != "check") return 1;
    const char* text = reinterpret_cast<const char*>(mapping->data() + 2048);
    report(std::string(text, strnlen(text, 64)));
    return 0;
}

int describeMode() {
    std::vector<std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
            fds.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    std::sort(fds.begin(), fds.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str()) < std::atoi(b.c_str());
    });
    std::vector<std::string> handles, devices;
    for (zem::Handle h : zem::StartupHandles()) {
        handles.push_back(std::to_string(h));
        if (auto info = zem::Info(h)) {
            const auto& m = info->MAC;
            devices.push_back(fmt::format("{}={:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}/{}/{}", h, m[0], m[1],
                                          m[2], m[3], m[4], m[5], info->MTU, info->Kind));
        }
    }
    report(fmt::format("fds={}\nhandles={}\ndevices={}\n", join(fds, ','), join(handles, ','),
                       join(devices, ',')));
    return 0;
}

int waitMode() {
    std::array<uint8_t, 16> buf{};
    for (;;) {
        auto n = zem::ReadWait(reportChannel(), buf);
        if (!n) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    const std::string& mode = args[0];
    if (mode == "startup") return startupMode({args.begin() + 1, args.end()});
    if (mode == "relay") return relayMode();
    if (mode == "memory" && args.size() == 2) return memoryMode(std::atoll(args[1].c_str()));
    if (mode == "write-exit") {
        if (args.size() > 1 && !args[1].empty()) report(args[1]);
        return 0;
    }
    if (mode == "describe") return describeMode();
    if (mode == "wait") return waitMode();
    if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
    return 2;
}
