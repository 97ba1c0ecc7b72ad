#include "platform/http/hooks.h"

#include <arpa/inet.h>

#include <mutex>

#include <fmt/format.h>

namespace platform::http {

namespace {

std::mutex hooksMu;
std::shared_ptr<const Hooks> installed;  // guarded by hooksMu

}  // namespace

std::string IPv4::String() const { return fmt::format("{}.{}.{}.{}", Bytes[0], Bytes[1], Bytes[2], Bytes[3]); }

std::optional<IPv4> IPv4::Parse(std::string_view text) {
    // inet_pton takes only the four-part dotted decimal form, which is the one
    // form a resolver or a URL's normalised host gives.
    std::string s(text);
    IPv4 a;
    if (::inet_pton(AF_INET, s.c_str(), a.Bytes.data()) != 1) return std::nullopt;
    return a;
}

Status InstallHooks(Hooks hooks) {
    if (!hooks.Complete()) return Fail(Error::New("http: an opener and a resolver are needed"));
    auto h = std::make_shared<const Hooks>(std::move(hooks));
    std::lock_guard lock(hooksMu);
    installed = std::move(h);
    return Ok();
}

void RemoveHooks() {
    std::shared_ptr<const Hooks> old;
    std::lock_guard lock(hooksMu);
    old = std::exchange(installed, nullptr);
}

std::shared_ptr<const Hooks> InstalledHooks() {
    std::lock_guard lock(hooksMu);
    return installed;
}

}  // namespace platform::http
