/*
 * Turns channel operations into kernel calls, with text and byte overloads meeting in WriteMsg and
 * ReadMsg. Those two try once and return the kernel's error. The waiting forms loop around them:
 * try, sleep on a signal only after ErrShouldWait, then try again, since a wake-up does not
 * reserve room or a message for this caller.
 */
#include "sdk/zem/channel.h"

#include "abi/calls.h"
#include "sdk/zem/call.h"

namespace zem {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An empty buffer travels as address 0 with length 0.
template <class T>
T* addressOf(std::span<T> s) {
    // An empty span can still carry a non-null pointer, as the view of "" does.
    return s.empty() ? nullptr : s.data();
}

}  // namespace

platform::Result<std::pair<Channel, Channel>> NewChannel() {
    Channel ends[2] = {noHandle, noHandle};
    TRY(call(abi::SysChannelCreate, ends));
    return std::pair{ends[0], ends[1]};
}

platform::Status WriteMsg(Channel ch, std::span<const uint8_t> data, std::span<const Handle> handles) {
    TRY(call(abi::SysChannelWrite, ch, addressOf(data), data.size(), addressOf(handles), handles.size()));
    return platform::Ok();
}

platform::Status WriteMsg(Channel ch, std::string_view data, std::span<const Handle> handles) {
    return WriteMsg(ch, bytesOf(data), handles);
}

platform::Status Write(Channel ch, std::span<const uint8_t> data) { return WriteMsg(ch, data, {}); }

platform::Status Write(Channel ch, std::string_view data) { return WriteMsg(ch, bytesOf(data), {}); }

platform::Status WriteMsgWait(Channel ch, std::span<const uint8_t> data, std::span<const Handle> handles) {
    for (;;) {
        auto written = WriteMsg(ch, data, handles);
        if (written || !written.error().Is(ErrShouldWait)) return written;
        uint32_t set = TRY(Wait(ch, SigWritable | SigPeerClosed, noTimeLimit));
        // With both signals set the loop goes round again, and the write itself reports the
        // outcome.
        if ((set & SigWritable) == 0 && (set & SigPeerClosed) != 0) return platform::Fail(ErrPeerClosed);
    }
}

platform::Status WriteMsgWait(Channel ch, std::string_view data, std::span<const Handle> handles) {
    return WriteMsgWait(ch, bytesOf(data), handles);
}

platform::Result<Received> ReadMsg(Channel ch, std::span<uint8_t> buf, std::span<Handle> handles) {
    int64_t r = TRY(call(abi::SysChannelRead, ch, addressOf(buf), buf.size(), addressOf(handles),
                         handles.size()));
    // The low 32 bits count bytes and the high 32 count handles: 9 bytes with 1 handle arrive as
    // 0x100000009.
    uint64_t packed = static_cast<uint64_t>(r);
    return Received{static_cast<size_t>(packed & 0xffffffffu), static_cast<size_t>(packed >> 32)};
}

platform::Result<size_t> Read(Channel ch, std::span<uint8_t> buf) {
    // There is no room for handles here, so a message carrying one fails with ErrBufferTooSmall
    // and is lost.
    Received got = TRY(ReadMsg(ch, buf, {}));
    return got.Bytes;
}

platform::Result<Received> ReadMsgWait(Channel ch, std::span<uint8_t> buf, std::span<Handle> handles) {
    for (;;) {
        auto got = ReadMsg(ch, buf, handles);
        if (got || !got.error().Is(ErrShouldWait)) return got;
        uint32_t set = TRY(Wait(ch, SigReadable | SigPeerClosed, noTimeLimit));
        // Closure alone ends the wait; if the channel is also readable, queued messages are read
        // first.
        if ((set & SigReadable) == 0 && (set & SigPeerClosed) != 0) return platform::Fail(ErrPeerClosed);
    }
}

platform::Result<size_t> ReadWait(Channel ch, std::span<uint8_t> buf) {
    Received got = TRY(ReadMsgWait(ch, buf, {}));
    return got.Bytes;
}

}  // namespace zem
