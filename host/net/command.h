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
    std::string op;  // "info", "resolve", "ping", "get", "dial", "listen" or "answers"
    std::string host;
    uint16_t port = 0;
    int count = 4;   // pings sent
    int size = 56;   // ICMP payload bytes
    std::string url;
    std::string output;  // the file a body goes to; empty: standard output
    std::string caFile;  // PEM roots trusted beside the built-in ones
    std::string forget;  // answers: the app whose remembered answer goes
};

// Reads the operation and its arguments (everything after "net").
platform::Result<Command> ParseCommand(std::span<const std::string> args);

// The usage text, one line per command.
const char* Usage();

}  // namespace host::net
