/*
 * Checks user names byte by byte against ASCII ranges, so the locale has no influence and é is
 * refused.
 */
#include "sdk/files/users.h"

namespace files {

bool ValidUsername(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    if (name[0] < 'a' || name[0] > 'z') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace files
