/*
 * Fills buffers from getrandom and builds the fixed-width integers on the same loop, so they share
 * its retries and its exit on failure.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

void RandomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // With flags 0 the call may block until the kernel's source is initialized, and it may
        // return fewer bytes than asked.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "platform: no secure random source: %s\n", std::strerror(errno));
            std::_Exit(1);
        }
        done += size_t(n);
    }
}

namespace {
template <class T>
T randomValue() {
    T v;
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v;
}
}  // namespace

uint16_t RandomU16() { return randomValue<uint16_t>(); }
uint32_t RandomU32() { return randomValue<uint32_t>(); }
uint64_t RandomU64() { return randomValue<uint64_t>(); }

}  // namespace platform
