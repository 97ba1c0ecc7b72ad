// A small, strict reader and writer of POSIX ustar archives held in memory.
// The writer makes regular-file entries with fixed metadata, so the same
// inputs always give the same bytes. The reader checks every header
// (checksum, magic, octal fields) and never trusts a size beyond the bytes
// it was given; it understands no extensions (long names, extended headers),
// which come out as entries of their own type for the caller to refuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace update::ustar {

inline constexpr size_t blockSize = 512;
inline constexpr size_t nameSize = 100;

extern const platform::Error ErrHeader;     // "tar: invalid header"
extern const platform::Error ErrTruncated;  // "tar: unexpected end of data"
extern const platform::Error ErrTooLong;    // "tar: name too long"
extern const platform::Error ErrTrailing;   // "tar: data after the end of the archive"

struct Entry {
    std::string Name;  // the prefix field, "/", and the name field, when there is a prefix
    char TypeFlag = '0';
    int64_t Size = 0;
    bool Regular() const { return TypeFlag == '0' || TypeFlag == '\0'; }
};

// Appends regular-file entries: mode 0644, owner 0/0 without names, time 0.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    platform::Status Add(std::string_view name, std::span<const uint8_t> content);
    // The two zero blocks that end an archive.
    void Close();

private:
    std::vector<uint8_t>& out_;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> archive) : in_(archive) {}
    // The next entry's header, or ErrEOF at the end of the archive (a zero
    // block followed by nothing but zero bytes, or no data left); the
    // previous entry's content is skipped. A zero block followed by anything
    // else fails with ErrTrailing: what lies after the end is never read.
    platform::Result<Entry> Next();
    // The current entry's content. Fails with ErrTruncated when the archive
    // holds fewer bytes than the header claims.
    platform::Result<std::span<const uint8_t>> Content();

private:
    std::span<const uint8_t> in_;
    size_t at_ = 0;
    int64_t pending_ = 0;  // content bytes of the current entry not yet consumed
    bool contentTaken_ = true;
};

}  // namespace update::ustar
