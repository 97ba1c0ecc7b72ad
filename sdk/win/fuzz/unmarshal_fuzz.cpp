// Arbitrary bytes as a window protocol message: Unmarshal never crashes or
// reads past the message, and whatever it accepts is written back so that it
// reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sdk/win/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = win::Unmarshal(std::span<const uint8_t>(data, size));
    if (!m) return 0;
    auto again = win::Unmarshal(win::Marshal(*m));
    if (!again || *again != *m) std::abort();
    return 0;
}
