// The file service's wire format: one request message, one reply message, both
// binary and little-endian.
//
// Request: a 28-byte header (Op, Handle, Flags, Offset, Count, the lengths of
// Path and Path2 as 16-bit numbers), the two paths, then Data to the end of
// the message. Reply: a 33-byte header (Status, Handle, Count, Info.Size,
// Info.MTime, Info.Dir, the number of entries), the entries back to back (a
// directory flag, a name length of one byte, the name), then Data to the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace files {

// Operation codes.
inline constexpr uint32_t OpOpen = 1;
inline constexpr uint32_t OpClose = 2;
inline constexpr uint32_t OpRead = 3;
inline constexpr uint32_t OpWrite = 4;
inline constexpr uint32_t OpStat = 5;
inline constexpr uint32_t OpFstat = 6;
inline constexpr uint32_t OpReadDir = 7;
inline constexpr uint32_t OpMkdir = 8;
inline constexpr uint32_t OpRemove = 9;
inline constexpr uint32_t OpRename = 10;
inline constexpr uint32_t OpTruncate = 11;  // Handle; the new size in Offset
inline constexpr uint32_t OpSync = 12;      // Handle
inline constexpr uint32_t OpWhoAmI = 13;
inline constexpr uint32_t OpRequest = 14;
inline constexpr uint32_t OpSystem = 15;
inline constexpr uint32_t OpSystemKeep = 16;
inline constexpr uint32_t OpSystemBegin = 17;
inline constexpr uint32_t OpSystemWrite = 18;
inline constexpr uint32_t OpSystemEnd = 19;

// Flag bits of OpOpen and OpRemove.
inline constexpr uint32_t FlagCreate = 1;
inline constexpr uint32_t FlagExclusive = 2;
inline constexpr uint32_t FlagTruncate = 4;
inline constexpr uint32_t FlagWrite = 8;
inline constexpr uint32_t FlagDir = 16;

// Reply statuses.
inline constexpr uint32_t OK = 0;
inline constexpr uint32_t ErrNotExist = 1;
inline constexpr uint32_t ErrExist = 2;
inline constexpr uint32_t ErrNotDir = 3;
inline constexpr uint32_t ErrIsDir = 4;
inline constexpr uint32_t ErrNotEmpty = 5;
inline constexpr uint32_t ErrNoSpace = 6;
inline constexpr uint32_t ErrInvalid = 7;
inline constexpr uint32_t ErrIO = 8;
inline constexpr uint32_t ErrBadHandle = 9;
inline constexpr uint32_t ErrPermission = 10;

// The most bytes of file data one read or write request moves.
inline constexpr size_t MaxData = 32'768;
// The largest reply: MaxData and room for the header and entries.
inline constexpr size_t maxReply = MaxData + 1'024;
// The longest path a request can carry (its length is a 16-bit number).
inline constexpr size_t maxPath = 65'535;
// The longest name of a directory entry in a reply.
inline constexpr size_t maxName = 255;

inline constexpr size_t requestHeaderSize = 28;
inline constexpr size_t replyHeaderSize = 33;
// The largest request message: the header, two longest paths and MaxData.
inline constexpr size_t maxRequest = requestHeaderSize + 2 * maxPath + MaxData;

// A request as held in memory. The paths and Data are views: whoever builds a
// request keeps the bytes alive until it is marshalled; UnmarshalRequest's
// views point into the message.
struct Request {
    uint32_t Op = 0;
    uint32_t Handle = 0;
    uint32_t Flags = 0;
    int64_t Offset = 0;
    uint32_t Count = 0;
    std::string_view Path;
    std::string_view Path2;
    std::span<const uint8_t> Data;
};

struct Info {
    int64_t Size = 0;
    int64_t MTime = 0;  // nanoseconds since 1970-01-01 00:00 UTC
    bool Dir = false;
};

struct Entry {
    std::string Name;
    bool Dir = false;
};

// A reply as held in memory. Data is a view (UnmarshalReply: into the
// message); the entries' names are copies.
struct Reply {
    uint32_t Status = OK;
    uint32_t Handle = 0;
    uint32_t Count = 0;
    files::Info Info;
    std::span<const uint8_t> Data;
    std::vector<Entry> Entries;
};

// "files: malformed message": a reply or request that does not decode.
extern const platform::Error ErrMalformed;

// Encodes a request message into `out` (replacing its contents). A path longer
// than maxPath cannot be expressed: that fails with ENAMETOOLONG and nothing
// is encoded, rather than sending a cut path that names something else.
platform::Status MarshalInto(const Request& req, std::vector<uint8_t>& out);
platform::Result<std::vector<uint8_t>> Marshal(const Request& req);

// Decodes a reply message. Data refers to `msg` (no copy). A message shorter
// than the header, or whose entries run past its end, is ErrMalformed.
platform::Result<Reply> UnmarshalReply(std::span<const uint8_t> msg);

// The service's half: decodes a request (ErrMalformed when shorter than the
// header or when the paths run past its end; the views point into `msg`) and
// encodes a reply (ENAMETOOLONG for an entry name over maxName bytes).
platform::Result<Request> UnmarshalRequest(std::span<const uint8_t> msg);
platform::Status MarshalReplyInto(const Reply& reply, std::vector<uint8_t>& out);

// The error a status stands for: none for OK, the POSIX error of the status
// table otherwise, EIO for a status the table does not know.
platform::Status StatusError(uint32_t status);

}  // namespace files
