// Message channels. A channel has two ends; a message written into one end is
// read, whole and in order, from the other, with the handles attached to it.
// Reads and writes never wait; the ...Wait operations do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace zem {

// What one read delivered.
struct Received {
    size_t Bytes = 0;
    size_t Handles = 0;
};

// Both ends of a new channel (first end, second end).
platform::Result<std::pair<Channel, Channel>> NewChannel();

// Writes one message. On success the attached handles belong to the reader
// and the writer must neither use nor close them; on failure the writer still
// owns them. A full channel gives ErrShouldWait, a closed peer ErrPeerClosed.
platform::Status WriteMsg(Channel ch, std::span<const uint8_t> data, std::span<const Handle> handles);
platform::Status WriteMsg(Channel ch, std::string_view data, std::span<const Handle> handles);
platform::Status Write(Channel ch, std::span<const uint8_t> data);
platform::Status Write(Channel ch, std::string_view data);

// Like WriteMsg, but waits while the channel is full: writes never wait, and
// a message that must arrive (a reply, a question) may not be dropped for a
// slow reader. A peer that closes meanwhile gives ErrPeerClosed.
platform::Status WriteMsgWait(Channel ch, std::span<const uint8_t> data, std::span<const Handle> handles);
platform::Status WriteMsgWait(Channel ch, std::string_view data, std::span<const Handle> handles);

// Reads one message into the buffers. An empty channel gives ErrShouldWait; an
// empty channel whose peer has closed gives ErrPeerClosed. A message larger
// than either buffer gives ErrBufferTooSmall and is dropped (its handles
// closed).
platform::Result<Received> ReadMsg(Channel ch, std::span<uint8_t> buf, std::span<Handle> handles);
platform::Result<size_t> Read(Channel ch, std::span<uint8_t> buf);

// Like ReadMsg, but waits while the channel is empty. Messages queued before
// the peer closed are delivered first; ErrPeerClosed comes once it is empty.
platform::Result<Received> ReadMsgWait(Channel ch, std::span<uint8_t> buf, std::span<Handle> handles);
platform::Result<size_t> ReadWait(Channel ch, std::span<uint8_t> buf);

}  // namespace zem
