/*
 * Builds and walks tar archives in memory: 512-byte header blocks, each followed by content padded
 * with zeros to a whole block. Writing appends to the caller's vector, with Close after the last
 * Add, since reading ends at the first zero block. Reading moves a single offset forward: Next
 * checks a header and notes its content size, and Content hands out those bytes. The pending size
 * and the taken flag link the two, so content the caller did not ask for is skipped by the
 * following Next.
 */
#include "update/ustar.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace update::ustar {

const platform::Error ErrHeader = platform::Error::New("tar: invalid header");
const platform::Error ErrTruncated = platform::Error::New("tar: unexpected end of data");
const platform::Error ErrTooLong = platform::Error::New("tar: name too long");
const platform::Error ErrTrailing = platform::Error::New("tar: data after the end of the archive");

namespace {

// Field offsets and sizes of a ustar header block.
struct FieldAt {
    size_t Offset, Size;
};
constexpr FieldAt nameField{0, 100}, modeField{100, 8}, uidField{108, 8}, gidField{116, 8},
    sizeField{124, 12}, mtimeField{136, 12}, checksumField{148, 8}, magicField{257, 6},
    versionField{263, 2}, devMajorField{329, 8}, devMinorField{337, 8}, prefixField{345, 155};
constexpr size_t typeFlagAt = 156;
// The largest size 11 octal digits can write.
constexpr int64_t maxOctalSize = (int64_t(1) << 33) - 1;

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
size_t padded(int64_t size) { return size_t((size + blockSize - 1) / blockSize * blockSize); }

// Text longer than the field is cut, and bytes after a shorter text are left alone, so Add relies
// on a zeroed block for its terminators.
void put(std::span<uint8_t> block, FieldAt f, std::string_view text) {
    std::copy_n(text.begin(), std::min(text.size(), f.Size), block.begin() + f.Offset);
}

// The field's text up to its first zero byte.
std::string_view textOf(std::span<const uint8_t> block, FieldAt f) {
    const char* p = reinterpret_cast<const char*>(block.data() + f.Offset);
    // A name that fills all 100 bytes has no zero byte after it, so the field size has to bound
    // the search.
    return {p, strnlen(p, f.Size)};
}

// An octal number, optionally padded with spaces before and spaces or zero
// bytes after; anything else (base-256 numbers among them) is refused.
bool readOctal(std::span<const uint8_t> block, FieldAt f, int64_t& out) {
    size_t i = f.Offset, end = f.Offset + f.Size;
    while (i < end && block[i] == ' ') ++i;
    int64_t v = 0;
    size_t digits = 0;
    // Stops at the first byte that is not an octal digit; the loop below refuses that byte unless
    // it is padding. The digits 0000644 give 420.
    for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i, ++digits) v = v * 8 + (block[i] - '0');
    for (; i < end; ++i)
        if (block[i] != ' ' && block[i] != 0) return false;
    out = v;
    return true;
}

bool checksumHolds(std::span<const uint8_t> block) {
    int64_t want = 0;
    if (!readOctal(block, checksumField, want)) return false;
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < blockSize; ++i) {
        bool inField = i >= checksumField.Offset && i < checksumField.Offset + checksumField.Size;
        // The checksum can't cover its own digits, so its field counts as eight spaces; Add fills
        // in the same spaces before summing.
        uint8_t b = inField ? ' ' : block[i];
        unsignedSum += b;
        signedSum += int8_t(b);
    }
    // Some old writers summed signed bytes; both forms name the same header.
    return want == unsignedSum || want == signedSum;
}

bool magicHolds(std::span<const uint8_t> block) {
    // Eight bytes span the magic and the version, which the two accepted forms fill differently.
    auto m = block.subspan(magicField.Offset, 8);
    static constexpr uint8_t posix[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
    static constexpr uint8_t gnu[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};
    return std::equal(m.begin(), m.end(), posix) || std::equal(m.begin(), m.end(), gnu);
}

}  // namespace

platform::Status Writer::Add(std::string_view name, std::span<const uint8_t> content) {
    if (name.empty() || name.size() > nameSize) return platform::Fail(ErrTooLong.Wrap(name));
    if (int64_t(content.size()) > maxOctalSize)
        return platform::Fail(platform::Error::New(fmt::format("tar: {}: too large", name)));
    std::array<uint8_t, blockSize> block{};
    put(block, nameField, name);
    put(block, modeField, "0000644");
    put(block, uidField, "0000000");
    put(block, gidField, "0000000");
    // Eleven digits leave the twelfth byte zero as terminator: 1000 bytes are written as
    // 00000001750.
    put(block, sizeField, fmt::format("{:011o}", content.size()));
    put(block, mtimeField, "00000000000");
    block[typeFlagAt] = '0';
    put(block, magicField, std::string_view("ustar\0", 6));
    put(block, versionField, "00");
    put(block, devMajorField, "0000000");
    put(block, devMinorField, "0000000");
    put(block, checksumField, "        ");
    unsigned sum = 0;
    for (uint8_t b : block) sum += b;
    // Six digits are enough, as 512 bytes of at most 255 sum to 130560, below 262144 (8 to the
    // sixth).
    put(block, checksumField, fmt::format("{:06o}", sum));
    block[checksumField.Offset + 6] = 0;
    block[checksumField.Offset + 7] = ' ';

    out_.insert(out_.end(), block.begin(), block.end());
    out_.insert(out_.end(), content.begin(), content.end());
    out_.resize(out_.size() + padded(int64_t(content.size())) - content.size(), 0);
    return platform::Ok();
}

void Writer::Close() { out_.resize(out_.size() + 2 * blockSize, 0); }

platform::Result<Entry> Reader::Next() {
    if (!contentTaken_) {
        // Comparing with what is left keeps at_ within the archive, so subtracting it from the
        // size can't wrap.
        if (padded(pending_) > in_.size() - at_) return platform::Fail(ErrTruncated);
        at_ += padded(pending_);
        contentTaken_ = true;
    }
    if (at_ == in_.size()) return platform::Fail(platform::ErrEOF);
    if (in_.size() - at_ < blockSize) return platform::Fail(ErrTruncated);
    auto block = in_.subspan(at_, blockSize);
    auto zero = [](uint8_t b) { return b == 0; };
    if (std::all_of(block.begin(), block.end(), zero)) {
        auto rest = in_.subspan(at_);
        return platform::Fail(std::all_of(rest.begin(), rest.end(), zero) ? platform::ErrEOF : ErrTrailing);
    }
    if (!checksumHolds(block) || !magicHolds(block)) return platform::Fail(ErrHeader);

    Entry e;
    if (!readOctal(block, sizeField, e.Size)) return platform::Fail(ErrHeader);
    e.TypeFlag = char(block[typeFlagAt]);
    std::string_view prefix = textOf(block, prefixField);
    e.Name = prefix.empty() ? std::string(textOf(block, nameField))
                            : fmt::format("{}/{}", prefix, textOf(block, nameField));
    at_ += blockSize;
    // Only regular files and the like carry content; for the rest the size
    // field still tells how much to skip.
    pending_ = e.Size;
    contentTaken_ = false;
    return e;
}

platform::Result<std::span<const uint8_t>> Reader::Content() {
    // Also the case before the first Next and on a second call for one entry; both give an empty
    // span, not an error.
    if (contentTaken_) return std::span<const uint8_t>{};
    if (padded(pending_) > in_.size() - at_) return platform::Fail(ErrTruncated);
    // A view into the caller's archive, not a copy, so it lasts only as long as those bytes do.
    auto data = in_.subspan(at_, size_t(pending_));
    at_ += padded(pending_);
    contentTaken_ = true;
    return data;
}

}  // namespace update::ustar
