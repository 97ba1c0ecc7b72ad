/*
 * Makes POSIX error numbers into coded errors of one domain and reads them back, so that errors
 * made in different places compare by number.
 */
#include "sdk/files/posix_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace files {
namespace {

// Its address identifies the domain; the value is not used.
const char errnoDomain = 0;

std::string describe(int number) {
    const char* text = strerrordesc_np(number);
    // strerrordesc_np gives null for a number it does not know.
    if (text == nullptr) return fmt::format("errno {}", number);
    std::string s(text);
    // tolower is undefined for negative values, hence the unsigned char.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

platform::Error Errno(int number) { return platform::Error::Coded(&errnoDomain, number, describe(number)); }

std::optional<int> ErrnoOf(const platform::Error& err) {
    int64_t code = 0;
    if (!err.CodeIn(&errnoDomain, code)) return std::nullopt;
    return static_cast<int>(code);
}

bool IsNotExist(const platform::Error& err) { return err.Is(Errno(ENOENT)); }

bool IsExist(const platform::Error& err) { return err.Is(Errno(EEXIST)); }

}  // namespace files
