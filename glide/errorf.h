// The graphics library's error texts: every error it makes begins with
// "glide: ".
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/error.h"

namespace glide {

// A fresh error whose text is "glide: " followed by the formatted text.
template <class... Args>
platform::Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return platform::Error::New("glide: " + fmt::format(format, std::forward<Args>(args)...));
}

// `cause` wrapped in a text of the library's form, so that callers still
// recognise it with Is.
template <class... Args>
platform::Error Wrapf(const platform::Error& cause, fmt::format_string<Args...> format,
                      Args&&... args) {
    return cause.WrapAs("glide: " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace glide
