/*
 * Turns a key code and the Shift state into a character with one lookup over two tables, the
 * second a copy of the first with some entries changed. Letters and space are worked out in the
 * lookup itself and stand in neither table.
 */
#include "glide/ui/keys.h"

#include <unordered_map>
#include <utility>

namespace ui {

namespace {

using KeyMap = std::unordered_map<uint16_t, std::pair<char32_t, char32_t>>;

const KeyMap usKeys = {
    {30, {U'1', U'!'}}, {31, {U'2', U'@'}}, {32, {U'3', U'#'}}, {33, {U'4', U'$'}}, {34, {U'5', U'%'}},
    {35, {U'6', U'^'}}, {36, {U'7', U'&'}}, {37, {U'8', U'*'}}, {38, {U'9', U'('}}, {39, {U'0', U')'}},
    {45, {U'-', U'_'}}, {46, {U'=', U'+'}}, {47, {U'[', U'{'}}, {48, {U']', U'}'}}, {49, {U'\\', U'|'}},
    {51, {U';', U':'}}, {52, {U'\'', U'"'}}, {53, {U'`', U'~'}}, {54, {U',', U'<'}}, {55, {U'.', U'>'}},
    {56, {U'/', U'?'}},
};

KeyMap makeGbKeys() {
    KeyMap m = usKeys;
    m[31] = {U'2', U'"'};
    m[32] = {U'3', U'\u00A3'};
    m[52] = {U'\'', U'@'};
    m[50] = {U'#', U'~'};
    m[53] = {U'`', U'\u00AC'};
    m[100] = {U'\\', U'|'};
    m.erase(49);
    return m;
}

// Must stay below usKeys, which it copies at start-up: globals of one file are initialised in
// order of definition.
const KeyMap gbKeys = makeGbKeys();

char32_t lookup(const KeyMap& keys, uint16_t code, bool shift) {
    // Code 29 gives 'a' + 25, 'z'.
    if (code >= 4 && code <= 29) return char32_t((shift ? U'A' : U'a') + (code - 4));
    if (code == 44) return U' ';
    auto it = keys.find(code);
    if (it == keys.end()) return 0;
    return shift ? it->second.second : it->second.first;
}

}  // namespace

char32_t LayoutUS(uint16_t code, bool shift) { return lookup(usKeys, code, shift); }
char32_t LayoutGB(uint16_t code, bool shift) { return lookup(gbKeys, code, shift); }

}  // namespace ui
