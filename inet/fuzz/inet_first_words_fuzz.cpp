// Feeds arbitrary first bytes of a connection to the readers of the TLS
// server name and the HTTP Host header, and to the stack's check of both
// against blocked sites; checks that every name read lies within the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "inet/first_words.h"
#include "inet/inet.h"

namespace inet {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "inet_first_words_fuzz: %s\n", what);
        std::abort();
    }
}

bool within(std::string_view name, std::span<const uint8_t> bytes) {
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return all.find(name) != std::string_view::npos;
}

class NullDevice : public Device {
public:
    HardwareAddr MAC() const override { return HardwareAddr{{2, 0, 0, 0, 0, 1}}; }
    int MTU() const override { return 1500; }
    platform::Status Send(std::vector<uint8_t>) override { return platform::Ok(); }
};

Stack& stack() {
    static std::shared_ptr<Stack> s = [] {
        auto st = Stack::New(std::make_shared<NullDevice>());
        st->SetPolicy(Policy{.Sites = {"example.com", "blocked.test"}});
        return st;
    }();
    return *s;
}

}  // namespace
}  // namespace inet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace inet;
    const std::span<const uint8_t> bytes(data, size);
    const std::string tls = serverName(bytes);
    check(tls.empty() || tls.size() < size, "a server name as long as the record");
    check(within(tls, bytes), "a server name that is not in the bytes");
    const std::string host = httpHost(bytes);
    check(host.empty() || host.size() < std::min<size_t>(size, 4096), "a host as long as the request");
    check(within(host, bytes.first(std::min<size_t>(size, 4096))), "a host beyond the first 4,096 bytes");
    auto verdict = stack().CheckFirstWords(bytes);
    check(verdict || verdict.error().Is(ErrBlocked), "a first-words check failing with another error");
    check(verdict || !tls.empty() || !host.empty(), "blocked without a name");
    return 0;
}
