// Fuzz target: arbitrary bytes as a launch request. Nothing may crash; a
// request that decodes names at most 16 arguments, and the log line of one
// that does not is quoted text that reads back without a raw control byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/apps/launch.h"
#include "platform/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto r = apps::DecodeLaunch(message);
    if (r) {
        if (r->Args.size() > apps::maxLaunchArgs) abort();
        return 0;
    }
    const std::string quoted = platform::Quote(message);
    for (unsigned char c : quoted)
        if (c < 0x20 || c == 0x7f) abort();
    return 0;
}
