/*
 * Answers spawn requests in a loop. Serve reads a message with its handles, answer has
 * CheckRequest judge it, and start collects the app's connections, spawns the process and hands it
 * to the reaper. What goes wrong with one request becomes the error text of its reply, while a
 * failure of the channel ends the loop. Serve calls on different channels have their own buffers
 * but share the options and the reaper.
 */
#include "host/spawn/spawn_server.h"

#include <array>

#include <fmt/format.h>

#include "sdk/zem/channel.h"
#include "sdk/zem/error.h"

namespace host::spawn {

const platform::Error ErrSpawnerOptions =
    platform::Error::New("spawn: the spawner needs compositor, files and network");

namespace {

// The most handles one read takes: every handle a message can carry, so a
// request with too many is still read, answered and its handles closed.
constexpr size_t maxHandlesRead = 64;

// One of an app's connections, or why it could not be made.
platform::Result<zem::OwnedHandle> connect(platform::Result<zem::OwnedHandle> made, std::string_view app,
                                           std::string_view to) {
    if (!made) {
        return platform::Fail(made.error().WrapAs(fmt::format("cannot connect {} to {}: {}", app, to, made.error())));
    }
    return std::move(*made);
}

}  // namespace

// Measures the encoded JSON, not the raw error, because escaping can lengthen it. A reply without
// an error text is returned as it is, there being nothing to cut.
std::string EncodeReply(zem::abi::SpawnReply reply) {
    std::string text = platform::json::Marshal(reply);
    if (text.size() <= zem::abi::maxSpawnReply || reply.Error.empty()) return text;
    // The longest start of the text that fits once escaped: escapes make the
    // reply grow by up to six bytes per byte of text, so it is searched for.
    const std::string error = std::move(reply.Error);
    // Overwrites `reply.Error` on each call. The cut moves back while it points at a UTF-8
    // continuation byte: for "aé" (61 C3 A9) and `keep` 2 it falls to 1, which gives "a…".
    auto encodeCut = [&](size_t keep) {
        while (keep > 0 && (static_cast<uint8_t>(error[keep]) & 0xC0) == 0x80) keep--;  // not inside a character
        reply.Error = error.substr(0, keep) + "…";
        return platform::json::Marshal(reply);
    };
    // Bisection: `fits` is a length that fits (0 is taken to), `tooLong` one that does not. With
    // 10 bytes of which 6 fit, it tries 5, 7 and 6, then stops at 6 and 7.
    size_t fits = 0, tooLong = error.size();
    while (tooLong - fits > 1) {
        size_t mid = fits + (tooLong - fits) / 2;
        if (encodeCut(mid).size() <= zem::abi::maxSpawnReply) {
            fits = mid;
        } else {
            tooLong = mid;
        }
    }
    // Encoded once more, since the last length tried may have been one that was too long.
    return encodeCut(fits);
}

platform::Result<std::unique_ptr<Spawner>> Spawner::New(SpawnerOptions options) {
    if (!options.Compositor || !options.Files || !options.Network) return platform::Fail(ErrSpawnerOptions);
    std::unique_ptr<Spawner> s(new Spawner(std::move(options)));
    // Reads the callback from `s->options_`, as `options` was moved from a line earlier.
    s->reaper_ = TRY(Reaper::Start(s->options_.Ended));
    return s;
}

platform::Status Spawner::Serve(zem::Channel channel) {
    std::vector<uint8_t> buf(maxRequest);
    std::array<zem::Handle, maxHandlesRead> handles{};
    for (;;) {
        zem::abi::SpawnReply reply;
        auto got = zem::ReadMsgWait(channel, buf, handles);
        if (got) {
            std::vector<zem::OwnedHandle> owned;
            // Each raw handle gets an owner at once, so it is closed whichever way the request
            // ends. Entries past `got->Handles` are left from earlier reads and must not be
            // touched.
            for (size_t i = 0; i < got->Handles; i++) owned.emplace_back(handles[i]);
            reply = answer(std::span<const uint8_t>(buf.data(), got->Bytes), std::move(owned));
        } else if (got.error().Is(zem::ErrPeerClosed)) {
            return platform::Ok();
        } else if (got.error().Is(zem::ErrBufferTooSmall)) {
            // Read and dropped, its handles closed: it still gets its reply.
            reply.Error = fmt::format("the request is larger than {} bytes", maxRequest);
        } else if (got.error().Is(zem::ErrLimit)) {
            reply.Error = "the spawner has no descriptors left for the request's handles";
        } else {
            return platform::Fail(got.error().Wrap("spawn channel"));
        }
        // Reached after refusals and unreadable requests too, which keeps replies in step with
        // requests. A peer that closed meanwhile is a normal end; an app already started stays
        // with the reaper.
        auto sent = zem::WriteMsgWait(channel, EncodeReply(std::move(reply)), {});
        if (!sent && sent.error().Is(zem::ErrPeerClosed)) return platform::Ok();
        if (!sent) return platform::Fail(sent.error().Wrap("spawn channel"));
    }
}

zem::abi::SpawnReply Spawner::answer(std::span<const uint8_t> message, std::vector<zem::OwnedHandle> handles) {
    auto app = CheckRequest(message, std::move(handles), options_.Trusted);
    if (!app) return {.Error = app.error().Message()};
    auto pid = start(std::move(*app));
    if (!pid) return {.Error = pid.error().Message()};
    return {.Process = *pid};
}

platform::Result<pid_t> Spawner::start(CheckedApp app) {
    // A reference into `app`, valid to the end because only the executable and the arguments are
    // moved out of it.
    const std::string& name = app.Manifest.Name;
    if (reaper_->Running().size() >= maxApps) {
        return platform::Fail(ErrStart.WrapAs(fmt::format("cannot start {}: {} apps run already", name, maxApps)));
    }
    Program program;
    // With the executable in a memory object the path is only argv[0].
    program.Path = name;
    program.Executable = std::move(app.Executable);
    // The order fixes the descriptors: the compositor becomes 3 and the file service 4 in the
    // child. Spawn insists on exactly these two, then adds the start-up channel as 5.
    program.Handles.push_back(TRY(connect(options_.Compositor(name), name, "the compositor")));
    program.Handles.push_back(TRY(connect(options_.Files(name), name, "the file service")));
    StartupMessage message{.Args = std::move(app.Args)};
    // Names and handles are matched by position, so each name is pushed together with its handle.
    // A failed connection returns at once, and the handles gathered so far are closed.
    if (app.Manifest.Declares("network")) {
        message.Names.push_back("network");
        message.Attached.push_back(TRY(connect(options_.Network(app.ManifestBytes), name, "the network service")));
    }
    if (app.Manifest.Declares("apps") && options_.Apps) {
        message.Names.push_back("apps");
        message.Attached.push_back(TRY(connect(options_.Apps(app.ManifestBytes), name, "the application service")));
    }
    program.Message = std::move(message);
    program.Env = options_.Env;
    // Only lent: the child gets duplicates, and the options keep the descriptors for the next app.
    program.StdoutFd = options_.Output.Get();
    program.StderrFd = options_.Errors.Get();

    auto process = Spawn(std::move(program));
    if (!process) {
        return platform::Fail(process.error().WrapAs(fmt::format("cannot start {}: {}", name, process.error())));
    }
    // The pid is read before the process is moved into the reaper.
    pid_t pid = process->Pid();
    TRY(reaper_->Add(std::move(*process), name));
    if (options_.Started) options_.Started(RunningApp{pid, name});
    return pid;
}

}  // namespace host::spawn
