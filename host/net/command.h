// The command line of `zem net`: one client operation and its options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace host::net {

struct Command {
    std::string Op;  // "info", "resolve", "ping", "get", "dial", "listen" or "answers"
    std::string Host;
    uint16_t Port = 0;
    int Count = 4;   // pings sent
    int Size = 56;   // ICMP payload bytes
    std::string URL;
    std::string Output;  // the file a body goes to; empty: standard output
    std::string CaFile;  // PEM roots trusted beside the built-in ones
    std::string Forget;  // answers: the app whose remembered answer goes
};

// Reads the operation and its arguments (everything after "net").
platform::Result<Command> ParseCommand(std::span<const std::string> args);

// The usage text, one line per command.
const char* Usage();

}  // namespace host::net
