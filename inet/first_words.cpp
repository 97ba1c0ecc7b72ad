#include "inet/first_words.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace inet {

const platform::Error errNoPort = platform::Error::New("no port");

namespace {

// Reads big-endian fields from the front of a byte span; every read fails
// (and leaves the reader failed) when the field runs past the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : rest_(b) {}

    bool skip(size_t n) {
        if (n > rest_.size()) return fail();
        rest_ = rest_.subspan(n);
        return true;
    }
    std::optional<size_t> U8() { return number(1); }
    std::optional<size_t> U16() { return number(2); }
    // The next n bytes as a reader of their own.
    std::optional<Reader> Sub(size_t n) {
        if (n > rest_.size()) {
            fail();
            return std::nullopt;
        }
        Reader r(rest_.first(n));
        rest_ = rest_.subspan(n);
        return r;
    }
    // Skips a field whose length comes first, in `width` bytes.
    bool SkipVector(size_t width) {
        auto n = number(width);
        return n && skip(*n);
    }
    size_t size() const { return rest_.size(); }
    std::span<const uint8_t> Bytes() const { return rest_; }

private:
    bool fail() {
        rest_ = {};
        return false;
    }
    std::optional<size_t> number(size_t width) {
        if (width > rest_.size()) {
            fail();
            return std::nullopt;
        }
        size_t v = 0;
        for (size_t i = 0; i < width; i++) v = v << 8 | rest_[i];
        rest_ = rest_.subspan(width);
        return v;
    }

    std::span<const uint8_t> rest_;
};

constexpr uint8_t tlsHandshake = 22;
constexpr uint8_t tlsClientHello = 1;
constexpr size_t extServerName = 0;
constexpr size_t nameTypeHost = 0;

// The first host name of a server-name extension's body, or empty text.
std::string hostInServerNameList(Reader ext) {
    if (!ext.skip(2)) return "";  // the list's own length; the entries are walked within the extension
    while (ext.size() > 0) {
        auto type = ext.U8();
        auto length = ext.U16();
        if (!type || !length) return "";
        auto name = ext.Sub(*length);
        if (!name) return "";
        if (*type == nameTypeHost) return std::string(name->Bytes().begin(), name->Bytes().end());
    }
    return "";
}

// Splits off the text up to the first "\r\n"; nullopt without one.
std::optional<std::string_view> nextLine(std::string_view& text) {
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    return line;
}

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

constexpr size_t httpLookLimit = 4096;

}  // namespace

std::string serverName(std::span<const uint8_t> bytes) {
    if (bytes.size() <= 8 || bytes[0] != tlsHandshake || bytes[5] != tlsClientHello) return "";
    Reader r(bytes);
    // Record header, handshake header, version and random.
    if (!r.skip(5 + 4 + 2 + 32)) return "";
    // Session identifier, cipher suites and compression methods.
    if (!r.SkipVector(1) || !r.SkipVector(2) || !r.SkipVector(1)) return "";
    auto total = r.U16();
    if (!total) return "";
    // The extensions end at their stated length or at the end of the bytes,
    // whichever comes first.
    Reader exts(r.Bytes().first(std::min(*total, r.size())));
    while (exts.size() >= 4) {
        size_t type = *exts.U16();
        size_t length = *exts.U16();
        if (length > exts.size()) return "";
        Reader ext = *exts.Sub(length);
        if (type == extServerName && length > 4) return hostInServerNameList(ext);
    }
    return "";
}

std::string httpHost(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), httpLookLimit));
    auto request = nextLine(text);
    if (!request || request->size() <= 8) return "";
    if (!request->ends_with(" HTTP/1.1") && !request->ends_with(" HTTP/1.0")) return "";
    while (auto line = nextLine(text)) {
        if (line->empty()) break;
        size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        if (!equalFold(trimSpaces(line->substr(0, colon)), "host")) continue;
        std::string_view value = trimSpaces(line->substr(colon + 1));
        auto split = netSplitHostPort(value);
        return std::string(split ? split->first : value);
    }
    return "";
}

platform::Result<std::pair<std::string_view, std::string_view>> netSplitHostPort(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
        return platform::Fail(errNoPort);
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace inet
