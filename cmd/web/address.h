// What the user typed, made into a web address.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace web {

// A parsed http or https address.
struct Address {
    std::string Text;    // the URL's text form
    std::string Scheme;  // "http" or "https"
    std::string Host;
};

// Trims `typed`, puts "https://" in front of it when it names no scheme, and
// parses it. The error's message is the text shown to the user.
platform::Result<Address> normalise(std::string_view typed);

}  // namespace web
