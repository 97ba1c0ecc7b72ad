// Cryptographically secure random numbers, from the kernel (getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Fills `out` with secure random bytes. Retries on EINTR and short reads; if
// the kernel has no random source at all the process cannot go on (one line
// on standard error, exit 1).
void RandomBytes(std::span<uint8_t> out);

uint16_t RandomU16();
uint32_t RandomU32();
uint64_t RandomU64();

}  // namespace platform
