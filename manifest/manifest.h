// App manifests: the JSON document every app carries, read strictly and
// accepted only whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace manifest {

// The most bytes an icon may have.
inline constexpr size_t MaxIcon = 16384;

// The faults of a manifest that decodes: each error's text names the value
// ("manifest: bad name \"..\""), and Is recognises its kind. A manifest that
// does not decode gives the JSON reader's error as "manifest: " and its text;
// a bad icon the SVG reader's error as "manifest: icon: " and its text.
extern const platform::Error ErrBadName;
extern const platform::Error ErrUnknownPermission;
extern const platform::Error ErrBadScheme;
extern const platform::Error ErrBadType;
extern const platform::Error ErrIconTooBig;
extern const platform::Error ErrBadColour;

struct Manifest {
    // The app's identifier: its folder in the store and its key in every
    // registry.
    std::string Name;
    // The name shown to the user; Parse sets it to Name when empty.
    std::string Title;
    // Each one of Known.
    std::vector<std::string> Permissions;
    // URL schemes the app opens.
    std::vector<std::string> Schemes;
    // File types the app opens: extensions with their dot.
    std::vector<std::string> Types;
    // The app's icon as SVG text.
    std::string Icon;
    // The accent colour, "#" and six hexadecimal digits.
    std::string Colour;

    // Whether Permissions holds exactly `permission`.
    bool Declares(std::string_view permission) const;
    // Whether the app opens addresses of `scheme` (letter case aside, as in
    // URLs).
    bool Opens(std::string_view scheme) const;
    // Whether the app opens the file `fileName`: its extension, in any
    // letter case, is one of Types.
    bool OpensFile(std::string_view fileName) const;
    // The manifest's JSON form (empty lists and texts left out).
    std::string Marshal() const;

    bool operator==(const Manifest&) const = default;
};

// Reads and checks a manifest: one JSON object whose keys name the fields
// above without regard to letter case (any other key is an error); only the
// first JSON value of `data` is read. Then the name, permissions, schemes,
// types, icon size, icon and colour are checked in that order, and the first
// fault is the error. On success every rule holds and Title is set.
platform::Result<Manifest> Parse(std::string_view data);

inline platform::Result<Manifest> Parse(std::span<const uint8_t> data) {
    return Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace manifest

template <>
struct platform::json::Fields<manifest::Manifest> {
    using M = manifest::Manifest;
    static constexpr auto list = std::make_tuple(
        Field("name", &M::Name), Field("title", &M::Title),
        Field("permissions", &M::Permissions, omitEmpty), Field("schemes", &M::Schemes, omitEmpty),
        Field("types", &M::Types, omitEmpty), Field("icon", &M::Icon, omitEmpty),
        Field("colour", &M::Colour, omitEmpty));
};
