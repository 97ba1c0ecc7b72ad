/*
 * Turns JSON text into a manifest that has passed the rules, and answers questions about one.
 * Parse decodes strictly, then hands the result to check, which fills in a missing title and stops
 * at the first fault. Faults of single values are built from the shared error constants, which
 * keeps their kind recognisable while the text names the value. The methods of Manifest only read
 * it.
 */
#include "manifest/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "glide/svg.h"
#include "manifest/fields.h"
#include "manifest/permissions.h"
#include "platform/quote.h"

namespace manifest {

using platform::Quote;

const platform::Error ErrBadName = platform::Error::New("manifest: bad name");
const platform::Error ErrUnknownPermission = platform::Error::New("manifest: unknown permission");
const platform::Error ErrBadScheme = platform::Error::New("manifest: bad scheme");
const platform::Error ErrBadType = platform::Error::New("manifest: bad type");
const platform::Error ErrIconTooBig = platform::Error::New("manifest: icon too big");
const platform::Error ErrBadColour = platform::Error::New("manifest: bad colour");

namespace {

// `kind` with its text followed by the quoted value.
platform::Error naming(const platform::Error& kind, std::string_view value) {
    // For ErrBadName and the value .. this gives the text: manifest: bad name ".."
    return kind.WrapAs(fmt::format("{} {}", kind.Message(), Quote(value)));
}

// The first of `values` that `valid` refuses, as `kind`.
template <class Valid>
platform::Status checkEach(const std::vector<std::string>& values, Valid valid,
                           const platform::Error& kind) {
    auto bad = std::ranges::find_if_not(values, valid);
    if (bad != values.end()) return platform::Fail(naming(kind, *bad));
    return platform::Ok();
}

platform::Status checkIcon(std::string_view icon) {
    // The size comes first, so an oversized icon is never handed to the SVG parser.
    if (icon.size() > MaxIcon) {
        return platform::Fail(ErrIconTooBig.WrapAs(
            fmt::format("manifest: icon of {} bytes, more than {}", icon.size(), MaxIcon)));
    }
    if (icon.empty()) return platform::Ok();
    // Only whether the icon reads matters here, not the icon itself.
    if (auto read = glide::ParseSVG(icon); !read) return platform::Fail(read.error().Wrap("manifest: icon"));
    return platform::Ok();
}

// Every rule a decoded manifest must pass, in the order they are reported.
platform::Status check(Manifest& m) {
    if (!ValidName(m.Name)) return platform::Fail(naming(ErrBadName, m.Name));
    // The name has passed by now, so the title can't end up empty. This write is why check takes m
    // by plain reference.
    if (m.Title.empty()) m.Title = m.Name;
    TRY(checkEach(m.Permissions, IsKnown, ErrUnknownPermission));
    TRY(checkEach(m.Schemes, ValidScheme, ErrBadScheme));
    TRY(checkEach(m.Types, validType, ErrBadType));
    TRY(checkIcon(m.Icon));
    if (!m.Colour.empty() && !ParseColour(m.Colour)) return platform::Fail(naming(ErrBadColour, m.Colour));
    return platform::Ok();
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
    // Texts of different lengths are unequal, so http does not match https.
    return std::ranges::equal(a, b, [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

}  // namespace

platform::Result<Manifest> Parse(std::string_view data) {
    auto decoded = platform::json::UnmarshalStrict<Manifest>(data);
    if (!decoded) return platform::Fail(decoded.error().Wrap("manifest"));
    Manifest m = std::move(*decoded);
    TRY(check(m));
    return m;
}

bool Manifest::Declares(std::string_view permission) const {
    return std::ranges::find(Permissions, permission) != Permissions.end();
}

bool Manifest::Opens(std::string_view scheme) const {
    return std::ranges::any_of(Schemes, [&](const std::string& s) { return equalFoldASCII(s, scheme); });
}

bool Manifest::OpensFile(std::string_view fileName) const {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    // Cutting the folders off first keeps a.html/readme from counting as an .html file.
    std::string_view base = fileName.substr(fileName.rfind('/') + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return false;
    // Only the last dot counts: x.tar.gz is looked up as .gz.
    std::string_view extension = base.substr(dot);
    return std::ranges::any_of(Types, [&](const std::string& t) { return equalFoldASCII(t, extension); });
}

std::string Manifest::Marshal() const { return platform::json::Marshal(*this); }

}  // namespace manifest
