#include "platform/http/curl_easy.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/http/client.h"

namespace platform::http::detail {

namespace {

// libcurl's global state is made once and lives until the process ends: other
// tasks may be in a transfer at any moment, so there is no safe time to undo it.
Status initOnce() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK)
        return Fail(ErrTransfer.WrapAs(fmt::format("http: starting libcurl: {}", curl_easy_strerror(code))));
    return Ok();
}

// One part of a parsed URL, or "" when it has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return {};
    std::string s(text);
    curl_free(text);
    return s;
}

}  // namespace

Status List::Append(const std::string& text) {
    curl_slist* grown = curl_slist_append(list_.get(), text.c_str());
    if (!grown) return Fail(ErrTransfer.WrapAs("http: out of memory for a header list"));
    list_.release();  // now part of `grown`
    list_.reset(grown);
    return Ok();
}

Result<Easy> NewEasy() {
    TRY(initOnce());
    Easy h(curl_easy_init());
    if (!h) return Fail(ErrTransfer.WrapAs("http: libcurl could not make a handle"));
    return h;
}

Result<Target> ParseTarget(CURLU* base, std::string_view url) {
    std::string text(url);
    auto bad = [&](std::string_view why) {
        return Fail(ErrBadURL.WrapAs(fmt::format("http: {:?} is not an http or https address: {}", text, why)));
    };
    CURLUcode rc = curl_url_set(base, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
    Target t;
    t.Scheme = part(base, CURLUPART_SCHEME);
    if (t.Scheme != "http" && t.Scheme != "https") return bad("scheme " + t.Scheme);
    t.Host = part(base, CURLUPART_HOST);
    if (t.Host.empty()) return bad("no host");
    for (char& c : t.Host) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string port = part(base, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    long p = std::strtol(port.c_str(), nullptr, 10);
    if (p <= 0 || p > 65535) return bad("port " + port);
    t.Port = uint16_t(p);
    t.URL = part(base, CURLUPART_URL);
    return t;
}

}  // namespace platform::http::detail
