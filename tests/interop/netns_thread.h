// Sockets in a test's network namespace made from this process: `make` runs
// on a thread of its own that has joined the namespace, so the sockets it
// opens (and the tasks it starts) belong there, while any thread of the
// process may use them afterwards.
#pragma once

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/result.h"

namespace interop {

// `make` returns a platform::Result; so does this, with the namespace's
// failure when the thread cannot join it.
template <class Make>
auto MakeInNetns(const std::string& netns, Make make) -> decltype(make()) {
    std::optional<decltype(make())> made;
    std::thread([&] {
        platform::Fd ns(::open(fmt::format("/run/netns/{}", netns).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.Valid() || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
            made.emplace(platform::Fail(
                platform::Error::New(fmt::format("interop: joining namespace {}: {}", netns, std::strerror(errno)))));
            return;
        }
        made.emplace(make());
    }).join();
    return std::move(*made);
}

}  // namespace interop
