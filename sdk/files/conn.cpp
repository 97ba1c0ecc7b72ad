#include "sdk/files/conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdk/files/posix_error.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/error.h"

namespace files {

Conn::Conn(zem::OwnedHandle channel) : ch_(std::move(channel)), buf_(new uint8_t[maxReply]) {}

platform::Status Conn::send(const Request& req) {
    TRY(MarshalInto(req, out_));
    // A full channel is not a failure: writes never wait, so wait here.
    return zem::WriteMsgWait(ch_.Get(), out_, {});
}

platform::Status Conn::receive(Reply& reply) {
    auto n = zem::ReadWait(ch_.Get(), std::span<uint8_t>(buf_.get(), maxReply));
    if (!n) {
        // A reply too large for the buffer was taken off the channel and
        // dropped; any other failure may leave a reply behind.
        if (!n.error().Is(zem::ErrBufferTooSmall)) broken_ = true;
        return platform::Fail(n.error());
    }
    reply = TRY(UnmarshalReply(std::span<const uint8_t>(buf_.get(), *n)));
    return platform::Ok();
}

platform::Status Conn::roundTrip(const Request& req, Reply& reply) {
    if (broken_) return platform::Fail(Errno(EIO));
    auto sent = send(req);
    if (!sent) {
        // A path too long to express is the caller's error, not the service's.
        if (sent.error().Is(Errno(ENAMETOOLONG))) return sent;
        return platform::Fail(Errno(EIO));
    }
    if (!receive(reply)) return platform::Fail(Errno(EIO));
    return platform::Ok();
}

Answer Conn::Call(const Request& req) {
    Answer a;
    {
        std::lock_guard lock(mu_);
        a.Err = roundTrip(req, a.Reply);
        if (!a.Err) return a;
        a.DataSize = a.Reply.Data.size();
        a.Data.assign(a.Reply.Data.begin(), a.Reply.Data.end());
        a.Reply.Data = {};
    }
    a.Err = StatusError(a.Reply.Status);
    return a;
}

Answer Conn::CallInto(const Request& req, std::span<uint8_t> into) {
    Answer a;
    {
        std::lock_guard lock(mu_);
        a.Err = roundTrip(req, a.Reply);
        if (!a.Err) return a;
        a.DataSize = a.Reply.Data.size();
        size_t n = std::min(a.DataSize, into.size());
        if (n > 0) std::memcpy(into.data(), a.Reply.Data.data(), n);
        a.Reply.Data = {};
    }
    a.Err = StatusError(a.Reply.Status);
    return a;
}

}  // namespace files
