/*
 * Loads one page and reduces it to a document with a status line. `fetch` asks for the network
 * first, then makes a single GET; the response's Content-Type goes through `MediaType`, and
 * `DocumentFor` uses the result to choose between reading HTML, showing plain text and a sentence
 * saying the body can't be read. Failures come back as errors worded for the user. Nothing is kept
 * between calls: the client and the permission callback belong to the caller.
 */
#include "cmd/web/fetch.h"

#include <chrono>

#include <fmt/format.h>

#include "cmd/web/reader.h"
#include "platform/utf8.h"
#include "platform/clock.h"

namespace web {
namespace http = platform::http;
namespace {

bool validUTF8(std::string_view s) {
    // NextChar moves `i` past what it read. U+FFFD really present in the text takes three bytes
    // and passes; for "bad \xff" the last step goes from 4 to 5 and fails.
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        // A replacement character read from one byte stands for a bad byte.
        if (platform::NextChar(s, i) == platform::replacementChar && i - at == 1) return false;
    }
    return true;
}

// A token character of HTTP.
bool isToken(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmedSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

platform::Result<std::unique_ptr<http::Client>> NewClient(std::string extraRoots) {
    return http::Client::New({.TimeLimit = fetchTimeLimit, .UserAgent = std::string(defaultUserAgent), .ExtraRoots = std::move(extraRoots)});
}

std::string size(uint64_t n) {
    // Whole KB are rounded down, so 1048575 gives "1023 KB" and "1024 KB" can't appear; MB are
    // rounded to one decimal.
    if (n >= 1048576) return fmt::format("{:.1f} MB", double(n) / 1048576);
    if (n < 1024) return fmt::format("{} bytes", n);
    return fmt::format("{} KB", n / 1024);
}

std::string MediaType(const std::string* contentType) {
    if (contentType == nullptr) return {};
    std::string_view v = *contentType;
    // Without a ';' find gives npos and substr keeps the whole value.
    v = trimmedSpaces(v.substr(0, v.find(';')));
    const size_t slash = v.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return {};
    std::string type;
    for (size_t i = 0; i < v.size(); i++) {
        const char c = v[i];
        // A second slash is no token character, so "a/b/c" gives an empty type, as "text/" does
        // above.
        if (i != slash && !isToken(c)) return {};
        type += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    }
    return type;
}

Document DocumentFor(std::string_view type, std::string_view body) {
    // A missing or malformed type is read as HTML. Text that isn't valid UTF-8 falls through to
    // the sentence at the end.
    if (type.empty() || type == "text/html" || type == "application/xhtml+xml") return read(body);
    if (type.starts_with("text/") && validUTF8(body)) {
        return Document{.Blocks = {Block{BlockKind::Preformatted, 0, std::string(body)}}};
    }
    return Document{.Blocks = {Block{BlockKind::Paragraph, 0, fmt::format("This is {}, not a page to read.", type)}}};
}

namespace {

// The status line is cut at the window's width: the reason comes first, and
// the request ("GET <address>", which the client's error leads with) after it.
platform::Error loadFailed(const Address& address, const platform::Error& e) {
    // The parts are swapped on an exact match alone: "GET u: too large" becomes "Couldn't load h:
    // too large · GET u". Any other message is kept whole after the host.
    const std::string request = "GET " + address.Text;
    const platform::Error* reason = e.Unwrap();
    if (reason && e.Message() == request + ": " + reason->Message())
        return e.WrapAs(fmt::format("Couldn't load {}: {} \u00b7 {}", address.Host, reason->Message(), request));
    return e.WrapAs(fmt::format("Couldn't load {}: {}", address.Host, e.Message()));
}

}  // namespace

platform::Result<Fetched> fetch(const http::Client& client, const AskNetwork& ask, const Address& address) {
    if (!ask(fmt::format("To load {}.", address.Host))) {
        return platform::Fail(platform::Error::New("Web may not use the network."));
    }
    // Started after the permission is given, so the time the user takes to answer isn't counted.
    const platform::MonoTime start = platform::MonoNow();
    // The body is read with the request, up to the limit; the connection
    // ends with it whichever way the request ends.
    auto response = client.Get({.URL = address.Text, .BodyLimit = {bodyLimitBytes, http::BodyLimit::Past::Cut}});
    // An HTTP error status isn't a failure here: a 404 has a response, and its page is shown like
    // any other.
    if (!response) return platform::Fail(loadFailed(address, response.error()));
    const double seconds = std::chrono::duration<double>(platform::MonoNow() - start).count();
    Fetched f;
    f.Info = fmt::format("{} · {} · {} · {} · {:.1f} s", response->Host, response->StatusText(), size(response->BodyBytes),
                         response->TLS ? "encrypted" : "not encrypted", seconds);
    f.Document = DocumentFor(MediaType(response->HeaderValue("Content-Type")), response->Body);
    return f;
}

}  // namespace web
