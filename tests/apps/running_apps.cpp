/*
 * Runs the service as a child process and plays its peers from the test. Start hands over one end
 * of each channel and keeps the other in launch_, spawn_ and clients_, so every exchange with the
 * service goes through those members. Reads all pass through NextMessage, which takes one message
 * off a channel; the methods on top pick its text or map its memory object. A caller normally
 * takes a request with NextSpawn before it sends a Reply, as both use spawn_.
 */
#include "tests/apps/running_apps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/fd.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/memory.h"

namespace apps::testing {
namespace {

platform::Result<zem::OwnedHandle> memoryHolding(std::span<const uint8_t> bytes) {
    // Empty bytes still make an object, one byte long, so a package without contents has something
    // to attach.
    zem::OwnedHandle memory(TRY(zem::CreateMemory(std::max<size_t>(bytes.size(), 1))));
    if (!bytes.empty()) {
        zem::Mapping view = TRY(zem::Mapping::Map(memory.Get(), int64_t(bytes.size()), true));
        std::memcpy(view.data(), bytes.data(), bytes.size());
    }
    return memory;
}

// A memory object as any process could make one: a memfd not sealed yet,
// which its maker can still cut short before the service maps it.
platform::Result<platform::Fd> unsealedHolding(std::span<const uint8_t> bytes) {
    platform::Fd fd(::memfd_create("hostile-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // A short write counts as failure too: the object must hold all the bytes before it is cut.
    if (!fd.Valid() || ::write(fd.Get(), bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return platform::Fail(platform::Error::New("cannot make a memfd"));
    return fd;
}

// Queues the image's packages on a new channel; gives the service's end.
platform::Result<zem::OwnedHandle> queuePackages(const std::vector<ImagePackage>& image) {
    auto [ours, theirs] = TRY(zem::NewChannel());
    zem::OwnedHandle writer(ours), reader(theirs);
    for (const auto& p : image) {
        // With 10 bytes, Size -1 records 10, while Size 4096 records 4096 over the same 10 bytes.
        const zem::abi::Package record{p.Name, p.Size < 0 ? int64_t(p.Bytes.size()) : p.Size};
        std::vector<zem::OwnedHandle> objects;
        std::vector<zem::Handle> attached;
        platform::Fd kept;  // the hostile maker's own copy
        for (int i = 0; i < p.Handles; i++) {
            if (p.ShrunkTo) {
                kept = TRY(unsealedHolding(p.Bytes));
                // The duplicate shares the memfd with kept, so a cut through kept reaches the
                // object already sent.
                objects.emplace_back(static_cast<zem::Handle>(::fcntl(kept.Get(), F_DUPFD_CLOEXEC, 3)));
            } else {
                objects.push_back(TRY(memoryHolding(p.Bytes)));
            }
            attached.push_back(objects.back().Get());
        }
        // The objects still own their handles here; if the write fails, they close them on return.
        TRY(zem::WriteMsg(writer.Get(), platform::json::Marshal(record), attached));
        for (auto& o : objects) o.Release();  // the service's now
        // Cutting only after queueing leaves a record that says 100 over an object of, say, 10
        // bytes. It needs Handles of at least 1, and with more only the last object is cut.
        if (p.ShrunkTo && ::ftruncate(kept.Get(), off_t(*p.ShrunkTo)) != 0)
            return platform::Fail(platform::Error::New("cannot cut the memfd"));
    }
    // writer closes on return, so no further package can follow those queued.
    return reader;
}

}  // namespace

platform::Result<ChannelMessage> NextMessage(zem::Channel ch, std::chrono::milliseconds limit) {
    // Waiting for the peer's close as well ends the wait early when the other side goes away,
    // instead of using up the limit.
    TRY(zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()));
    std::vector<uint8_t> buf(256 * 1024);
    std::array<zem::Handle, 4> handles{};
    zem::Received got = TRY(zem::ReadMsg(ch, buf, handles));
    ChannelMessage m{std::string(reinterpret_cast<const char*>(buf.data()), got.Bytes), {}};
    for (size_t i = 0; i < got.Handles; i++) {
        // Further handles are closed at once, or they would stay open in the test's process.
        if (i == 0) m.Handle.Reset(handles[i]);
        else zem::Close(handles[i]);
    }
    return m;
}

platform::Result<std::unique_ptr<RunningApps>> RunningApps::Start(host::files::testing::LocalService& files,
                                                                  AppsOptions options) {
    std::unique_ptr<RunningApps> r(new RunningApps());
    auto [launchOurs, launchTheirs] = TRY(zem::NewChannel());
    auto [spawnOurs, spawnTheirs] = TRY(zem::NewChannel());
    r->launch_.Reset(launchOurs);
    r->spawn_.Reset(spawnOurs);
    // Owned from here, so it closes on an early return or when there is no start-up message to
    // carry it.
    zem::OwnedHandle spawnEnd(spawnTheirs);

    host::spawn::Program program{.Path = ZEM_APPS_PROGRAM};
    program.Handles.emplace_back(launchTheirs);
    program.Handles.push_back(files.Connect("apps"));
    if (options.StartupMessage) {
        // Names and Attached run in parallel: each name is pushed together with its handle.
        host::spawn::StartupMessage m;
        m.Names.push_back("spawn");
        m.Attached.push_back(std::move(spawnEnd));
        // An empty image still gives a "packages" channel, with nothing queued.
        if (options.Image) {
            m.Names.push_back("packages");
            m.Attached.push_back(TRY(queuePackages(*options.Image)));
        }
        if (options.Clients) {
            auto [ours, theirs] = TRY(zem::NewChannel());
            r->clients_.Reset(ours);
            m.Names.push_back("clients");
            m.Attached.emplace_back(theirs);
        }
        program.Message = std::move(m);
    }
    program.StdoutFd = r->out_->WriteEnd();
    program.StderrFd = r->err_->WriteEnd();
    r->process_ = TRY(host::spawn::Spawn(std::move(program)));
    // The child has its own copies by now; while ours stayed open, the output would not end when
    // the service exits.
    r->out_->CloseWriteEnd();
    r->err_->CloseWriteEnd();
    return r;
}

void RunningApps::Stop() {
    (void)process_->Kill();
    (void)process_->Wait();
    (void)out_->WaitEnd();
    (void)err_->WaitEnd();
}

RunningApps::~RunningApps() {
    // Empty when Start failed before or in Spawn.
    if (process_) {
        (void)process_->Kill();
        (void)process_->Wait();
    }
}

platform::Result<std::string> RunningApps::NextRegistry(std::chrono::milliseconds limit) {
    return TRY(NextMessage(launch_.Get(), limit)).Text;
}

// Any failure of NextMessage counts as quiet, a closed channel included. A message that does
// arrive is consumed.
bool RunningApps::RegistryQuiet(std::chrono::milliseconds limit) { return !NextMessage(launch_.Get(), limit); }

platform::Status RunningApps::Launch(std::string_view message) { return zem::Write(launch_.Get(), message); }

platform::Result<SpawnCall> RunningApps::NextSpawn(std::chrono::milliseconds limit) {
    ChannelMessage m = TRY(NextMessage(spawn_.Get(), limit));
    SpawnCall call{TRY(platform::json::Unmarshal<zem::abi::SpawnRequest>(m.Text)), {}};
    if (!m.Handle) return platform::Fail(platform::Error::New("a spawn request without its memory object"));
    zem::Mapping view = TRY(zem::Mapping::Map(m.Handle.Get(), call.Request.Size, false));
    // Copied out, since the mapping and the handle end with this call.
    call.Executable.assign(view.data(), view.data() + view.size());
    return call;
}

// Needs a service started with both StartupMessage and Clients set, as only then does clients_
// hold a channel.
platform::Result<zem::OwnedHandle> RunningApps::Connect(std::string_view manifest) {
    auto [ours, theirs] = TRY(zem::NewChannel());
    zem::OwnedHandle mine(ours), service(theirs);
    const zem::Handle attached[] = {service.Get()};
    TRY(zem::WriteMsg(clients_.Get(), manifest, attached));
    (void)service.Release();  // the service's now
    return mine;
}

bool RunningApps::SpawnQuiet(std::chrono::milliseconds limit) { return !NextMessage(spawn_.Get(), limit); }

platform::Status RunningApps::Reply(const zem::abi::SpawnReply& reply) {
    return zem::Write(spawn_.Get(), platform::json::Marshal(reply));
}

}  // namespace apps::testing
