// The start-up message: one channel message on start-up handle 2 of an app or
// the application service, a JSON object with the program's arguments and the
// names of the handles attached to it (the i-th name belongs to the i-th
// handle). Written by whoever starts the program, read once by the program.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/json.h"
#include "sdk/zem/handle.h"

namespace startup {

// Limits of the message, fixed for every program.
inline constexpr size_t maxMessageBytes = 16'384;
inline constexpr size_t maxMessageHandles = 8;
// The position of the start-up channel among the start-up handles.
inline constexpr size_t startupChannelPosition = 2;

struct Message {
    std::vector<std::string> Args;
    std::vector<std::string> Handles;
};

// What a process learns from its start-up message.
struct Named {
    std::vector<std::string> Args;
    std::unordered_map<std::string, zem::Handle> Handles;
};

// Reads the start-up message from the start-up channel among startupHandles
// (position 2) without waiting, closes that channel, and names the received
// handles. Every failure (fewer than three start-up handles, nothing queued,
// a read error, malformed JSON) gives no arguments and no names. Received
// handles that get no name, or whose name a later handle takes, are closed:
// nothing could ever reach them.
Named ReadMessage(std::span<const zem::Handle> startupHandles);

}  // namespace startup

template <>
struct platform::json::Fields<startup::Message> {
    static constexpr auto list = std::make_tuple(platform::json::Field("args", &startup::Message::Args),
                                                 platform::json::Field("handles", &startup::Message::Handles));
};
