/*
 * Brings site names to one spelling for comparison and renders a packet rule as a line of text.
 */
#include "inet/records/policy.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace inet {

void NormalizeSite(std::string& name) {
    // Only one dot goes: "Example.COM." becomes "example.com", while "a.." keeps a dot.
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
}

std::string Rule::String() const {
    std::string s = fmt::format("{} {}", Dir, Action);
    if (!Proto.empty()) s += " " + Proto;
    if (Remote) s += (Dir == dirIn ? " from " : " to ") + Remote->String();
    // A first port of 0 matches every port, so none is printed, whatever the last one is.
    if (Ports[0] != 0) {
        if (Ports[0] == Ports[1]) {
            s += fmt::format(" port {}", Ports[0]);
        } else {
            s += fmt::format(" ports {}-{}", Ports[0], Ports[1]);
        }
    }
    return s;
}

}  // namespace inet
