/*
 * Turns typed text into an http or https address, or an error to show the user. The text is
 * trimmed, given a scheme if it has none and parsed by libcurl's URL API. The parts are then read
 * back from the same handle, so a change made to the handle shows in the final text.
 */
#include "cmd/web/address.h"

#include <curl/curl.h>

#include <memory>

#include "cmd/web/white_space.h"
#include "platform/quote.h"

namespace web {
namespace {

struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* p) const { curl_free(p); }
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty()) {
        size_t n = WhiteSpaceAt(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    // White space at the end: step back over the last character until one is
    // not white space. Characters are at most 3 bytes long here.
    for (;;) {
        size_t cut = 0;
        // Only a white space character that ends exactly at the end of the text counts. The size
        // check keeps the start index from wrapping below zero and ends the loop on empty text.
        for (size_t len = 1; len <= 3 && len <= s.size(); len++) {
            if (WhiteSpaceAt(s, s.size() - len) == len) {
                cut = len;
                break;
            }
        }
        if (cut == 0) return s;
        s.remove_suffix(cut);
    }
}

// A part the URL lacks comes back as an empty string. libcurl allocates the text, so it is copied
// and then released with curl_free.
std::string part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
}

}  // namespace

platform::Result<Address> normalise(std::string_view typed) {
    const std::string_view t = trimmed(typed);
    if (t.empty()) return platform::Fail(platform::Error::New("Type an address, like example.com."));
    std::string s(t);
    if (s.find("://") == std::string::npos) s = "https://" + s;
    const auto notAnAddress = [&] { return platform::Fail(platform::Error::New(platform::Quote(s) + " isn't a web address.")); };

    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url) return notAnAddress();
    // Schemes libcurl doesn't support are let through here; the check below turns away all but
    // http and https.
    if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return notAnAddress();
    Address a;
    a.Scheme = part(url.get(), CURLUPART_SCHEME);
    for (char& c : a.Scheme) c = char(std::tolower(uint8_t(c)));
    a.Host = part(url.get(), CURLUPART_HOST);
    // Host names are case-insensitive; the address shows them in lower case.
    bool upper = false;
    for (char& c : a.Host) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c + ('a' - 'A'));
            upper = true;
        }
    }
    if (upper && curl_url_set(url.get(), CURLUPART_HOST, a.Host.c_str(), 0) != CURLUE_OK) return notAnAddress();
    if (a.Host.empty() || (a.Scheme != "http" && a.Scheme != "https")) return notAnAddress();
    a.Text = part(url.get(), CURLUPART_URL);
    if (a.Text.empty()) return notAnAddress();
    return a;
}

}  // namespace web
