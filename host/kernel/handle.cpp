// Closing handles and the process's start-up handles.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "host/kernel/device_table.h"
#include "host/kernel/waiters.h"
#include "host/kernel/startup.h"

namespace host::kernel {

int64_t HandleClose(uint64_t handle) {
    int fd = HandleFd(handle);
    if (fd < 0) return ErrBadHandle;
    ForgetDevice(fd);
    // Linux releases the descriptor even when close reports EINTR; only EBADF
    // means the handle named nothing.
    if (CloseEndingWaits(fd) != 0 && errno == EBADF) return ErrBadHandle;
    return 0;
}

// All or nothing: one malformed item empties the whole result, even after good ones. For an
// unsigned number from_chars takes no sign or leading space, and a value above 4294967295 is out
// of range, so such items are refused too.
std::vector<uint32_t> ParseStartupHandles(std::string_view text) {
    std::vector<uint32_t> out;
    if (text.empty()) return out;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        uint32_t h = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), h, 10);
        if (ec != std::errc() || p != item.data() + item.size()) return {};
        out.push_back(h);
        if (comma == std::string_view::npos) return out;
        // After "3," the text left is empty; the loop goes round once more, from_chars finds no
        // digit, and the list is refused.
        text.remove_prefix(comma + 1);
    }
}

namespace {

const std::vector<uint32_t>& startupList() {
    // The environment is read once, on first use, even when several threads get here together;
    // later changes to the variable are not seen.
    static const std::vector<uint32_t> list = [] {
        const char* text = std::getenv(startupHandlesEnv);
        return text == nullptr ? std::vector<uint32_t>{} : ParseStartupHandles(text);
    }();
    return list;
}

}  // namespace

int64_t StartupHandles(uint64_t arrayAddr, uint64_t capacity) {
    const auto& list = startupList();
    // The result is the number copied, not the number there are: with three handles and room for
    // two, the first two are copied and 2 is returned.
    size_t n = std::min<uint64_t>(list.size(), capacity);
    // Tested before the address, so a null array with capacity 0 gives 0 and not ErrBadAddress.
    if (n == 0) return 0;
    if (arrayAddr == 0) return ErrBadAddress;
    std::memcpy(reinterpret_cast<void*>(arrayAddr), list.data(), n * sizeof(uint32_t));
    return static_cast<int64_t>(n);
}

}  // namespace host::kernel
