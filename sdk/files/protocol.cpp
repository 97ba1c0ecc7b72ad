/*
 * Translates requests and replies between memory and message bytes. Each message is a fixed header
 * followed by parts whose lengths or count the header or the entries give, with Data taking
 * whatever is left. Encoders write into a caller's buffer that can be reused; decoders check each
 * length against the bytes left before reading and return views into the message. Field offsets
 * must agree between each encoder and its decoder.
 */
#include "sdk/files/protocol.h"

#include <cerrno>
#include <cstring>

#include "sdk/files/posix_error.h"

namespace files {

const platform::Error ErrMalformed = platform::Error::New("files: malformed message");

namespace {

// Little-endian fields, written and read byte by byte so that neither the
// host's byte order nor alignment matters.
template <class T>
void put(uint8_t* p, T v) {
    // Shifting the unsigned form gives the same bytes for negative numbers: an Offset of -1
    // becomes eight 0xff bytes, and get turns them back into -1. The 16-bit value 0x0102 is stored
    // as 02 01.
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); i++) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T get(const uint8_t* p) {
    std::make_unsigned_t<T> u = 0;
    // The cast comes before the shift because a plain byte is promoted to int, too narrow for the
    // upper half of a 64-bit field.
    for (size_t i = 0; i < sizeof(T); i++) u |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
    return static_cast<T>(u);
}

void append(std::vector<uint8_t>& out, const void* data, size_t n) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n == 0) return;
    size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, data, n);
}

}  // namespace

platform::Status MarshalInto(const Request& req, std::vector<uint8_t>& out) {
    // Checked before out is touched, so a failure leaves its earlier contents. It also guarantees
    // that the 16-bit casts below lose nothing.
    if (req.Path.size() > maxPath || req.Path2.size() > maxPath) return platform::Fail(Errno(ENAMETOOLONG));
    // The request's views must not point into out, which is overwritten from here on. The fields
    // below fill all 28 bytes, so nothing stays from an earlier message.
    out.resize(requestHeaderSize);
    uint8_t* h = out.data();
    put(h + 0, req.Op);
    put(h + 4, req.Handle);
    put(h + 8, req.Flags);
    put(h + 12, req.Offset);
    put(h + 20, req.Count);
    put(h + 24, static_cast<uint16_t>(req.Path.size()));
    put(h + 26, static_cast<uint16_t>(req.Path2.size()));
    // This may move the buffer, so h must not be used after it.
    out.reserve(requestHeaderSize + req.Path.size() + req.Path2.size() + req.Data.size());
    append(out, req.Path.data(), req.Path.size());
    append(out, req.Path2.data(), req.Path2.size());
    append(out, req.Data.data(), req.Data.size());
    return platform::Ok();
}

platform::Result<std::vector<uint8_t>> Marshal(const Request& req) {
    std::vector<uint8_t> out;
    TRY(MarshalInto(req, out));
    return out;
}

platform::Result<Reply> UnmarshalReply(std::span<const uint8_t> msg) {
    if (msg.size() < replyHeaderSize) return platform::Fail(ErrMalformed);
    const uint8_t* p = msg.data();
    Reply r;
    r.Status = get<uint32_t>(p + 0);
    r.Handle = get<uint32_t>(p + 4);
    r.Count = get<uint32_t>(p + 8);
    r.Info.Size = get<int64_t>(p + 12);
    r.Info.MTime = get<int64_t>(p + 20);
    r.Info.Dir = p[28] != 0;
    // A 43-byte message has 10 bytes after the header, so a count above 5 is refused.
    uint32_t entries = get<uint32_t>(p + 29);
    size_t at = replyHeaderSize;
    // Every entry takes at least two bytes: a count that cannot fit is
    // refused before anything is reserved for it.
    if (entries > (msg.size() - at) / 2) return platform::Fail(ErrMalformed);
    r.Entries.reserve(entries);
    for (uint32_t i = 0; i < entries; i++) {
        // at stays within the message, so the subtraction cannot wrap. The count check above
        // allowed for empty names; longer ones can still use up the bytes early.
        if (msg.size() - at < 2) return platform::Fail(ErrMalformed);
        bool dir = p[at] != 0;
        size_t len = p[at + 1];
        at += 2;
        if (msg.size() - at < len) return platform::Fail(ErrMalformed);
        r.Entries.push_back(Entry{std::string(reinterpret_cast<const char*>(p + at), len), dir});
        at += len;
    }
    // Valid only as long as the message's bytes are; empty when the entries end exactly at its
    // end.
    r.Data = msg.subspan(at);
    return r;
}

platform::Result<Request> UnmarshalRequest(std::span<const uint8_t> msg) {
    if (msg.size() < requestHeaderSize) return platform::Fail(ErrMalformed);
    const uint8_t* p = msg.data();
    Request r;
    r.Op = get<uint32_t>(p + 0);
    r.Handle = get<uint32_t>(p + 4);
    r.Flags = get<uint32_t>(p + 8);
    r.Offset = get<int64_t>(p + 12);
    r.Count = get<uint32_t>(p + 20);
    size_t n = get<uint16_t>(p + 24);
    size_t m = get<uint16_t>(p + 26);
    // Both lengths are at most 65,535, so their sum cannot overflow. With n = 5 and m = 3, a
    // 40-byte message leaves 4 bytes of Data.
    if (msg.size() - requestHeaderSize < n + m) return platform::Fail(ErrMalformed);
    const char* text = reinterpret_cast<const char*>(p + requestHeaderSize);
    r.Path = std::string_view(text, n);
    r.Path2 = std::string_view(text + n, m);
    r.Data = msg.subspan(requestHeaderSize + n + m);
    return r;
}

platform::Status MarshalReplyInto(const Reply& reply, std::vector<uint8_t>& out) {
    out.resize(replyHeaderSize);
    uint8_t* h = out.data();
    put(h + 0, reply.Status);
    put(h + 4, reply.Handle);
    put(h + 8, reply.Count);
    put(h + 12, reply.Info.Size);
    put(h + 20, reply.Info.MTime);
    h[28] = reply.Info.Dir ? 1 : 0;
    put(h + 29, static_cast<uint32_t>(reply.Entries.size()));
    for (const Entry& e : reply.Entries) {
        // The length has one byte on the wire, so 255 is the most it can say. On this failure out
        // already holds the header and any earlier entries and is not a message to send.
        if (e.Name.size() > maxName) return platform::Fail(Errno(ENAMETOOLONG));
        uint8_t head[2] = {static_cast<uint8_t>(e.Dir ? 1 : 0), static_cast<uint8_t>(e.Name.size())};
        append(out, head, 2);
        append(out, e.Name.data(), e.Name.size());
    }
    append(out, reply.Data.data(), reply.Data.size());
    return platform::Ok();
}

platform::Status StatusError(uint32_t status) {
    switch (status) {
    case OK: return platform::Ok();
    case ErrNotExist: return platform::Fail(Errno(ENOENT));
    case ErrExist: return platform::Fail(Errno(EEXIST));
    case ErrNotDir: return platform::Fail(Errno(ENOTDIR));
    case ErrIsDir: return platform::Fail(Errno(EISDIR));
    case ErrNotEmpty: return platform::Fail(Errno(ENOTEMPTY));
    case ErrNoSpace: return platform::Fail(Errno(ENOSPC));
    case ErrInvalid: return platform::Fail(Errno(EINVAL));
    case ErrIO: return platform::Fail(Errno(EIO));
    case ErrBadHandle: return platform::Fail(Errno(EBADF));
    case ErrPermission: return platform::Fail(Errno(EACCES));
    // An unknown status still becomes an error, so a newer code is not taken for success.
    default: return platform::Fail(Errno(EIO));
    }
}

}  // namespace files
