// Owned libcurl objects, and the one process-wide initialisation libcurl
// wants before its first handle.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::http::detail {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// A list of texts for options such as CURLOPT_HTTPHEADER.
class List {
public:
    Status Append(const std::string& text);
    curl_slist* Get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, ListDeleter> list_;
};

// A new easy handle (libcurl initialised on first use).
Result<Easy> NewEasy();

// An address the client may fetch: an absolute http or https URL.
struct Target {
    std::string URL;     // normalised text
    std::string Scheme;  // "http" or "https"
    std::string Host;    // as curl will use it: lower case, IPv4 numbers normalised
    uint16_t Port = 0;   // the scheme's default when the URL names none
};

// Parses `url`: absolute, or relative to the address `base` holds (which then
// holds the result). Fails with ErrBadURL for anything but http and https
// with a host.
Result<Target> ParseTarget(CURLU* base, std::string_view url);

}  // namespace platform::http::detail
