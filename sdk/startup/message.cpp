/*
 * Turns the start-up message's two parallel lists, names from the JSON and handles from the
 * channel, into one map. Once the message has been read, each received handle either ends up in
 * that map, and so with the caller, or is closed before the return.
 */
#include "sdk/startup/message.h"

#include <array>
#include <string_view>
#include <vector>

#include "sdk/zem/channel.h"

namespace startup {
namespace {

void closeAll(std::span<const zem::Handle> handles) {
    for (zem::Handle h : handles) (void)zem::Close(h);
}

}  // namespace

Named ReadMessage(std::span<const zem::Handle> startupHandles) {
    if (startupHandles.size() <= startupChannelPosition) return {};
    const zem::Channel channel = startupHandles[startupChannelPosition];

    std::vector<uint8_t> buf(maxMessageBytes);
    std::array<zem::Handle, maxMessageHandles> received{};
    auto got = zem::ReadMsg(channel, buf, received);
    (void)zem::Close(channel);  // read once, whatever came of it
    if (!got) return {};
    std::span<const zem::Handle> handles(received.data(), got->Handles);

    std::string_view text(reinterpret_cast<const char*>(buf.data()), got->Bytes);
    auto message = platform::json::Unmarshal<Message>(text);
    if (!message) {
        closeAll(handles);
        return {};
    }

    Named named;
    named.Args = std::move(message->Args);
    // Kept by index, so that one pass at the end closes whatever got no name.
    std::vector<bool> kept(handles.size(), false);
    for (size_t i = 0; i < message->Handles.size() && i < handles.size(); i++) {
        auto [it, fresh] = named.Handles.try_emplace(message->Handles[i], handles[i]);
        if (!fresh) {
            // A later equal name replaces an earlier one.
            for (size_t j = 0; j < i; j++) {
                // For names x, x: at i = 1 the map still holds handle 0, so kept[0] is cleared and
                // x moves to handle 1.
                if (handles[j] == it->second) kept[j] = false;
            }
            it->second = handles[i];
        }
        kept[i] = true;
    }
    for (size_t i = 0; i < handles.size(); i++) {
        if (!kept[i]) (void)zem::Close(handles[i]);
    }
    return named;
}

}  // namespace startup
