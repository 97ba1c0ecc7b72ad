/*
 * Runs the zem-files program as a child process: Start keeps one end of a new channel and gives
 * the child the other as its start-up handle, Connect sends clients' channels over it, and Stop
 * closes it, which ends the service, and reaps the child.
 */
#include "host/files/process.h"

#include <chrono>

#include "sdk/zem/channel.h"

namespace host::files {

platform::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(ProcessOptions options) {
    auto ends = TRY(zem::NewChannel());
    zem::OwnedHandle mine(ends.first), theirs(ends.second);
    spawn::Program p;
    p.Path = options.Program;
    p.Argv = {"--root", options.Root};
    if (!options.User.empty()) p.Argv.insert(p.Argv.end(), {"--user", options.User});
    if (!options.Answer.empty()) p.Argv.insert(p.Argv.end(), {"--answer", options.Answer});
    p.Handles.push_back(std::move(theirs));
    spawn::Process process = TRY(spawn::Spawn(std::move(p)));
    return std::unique_ptr<ServiceProcess>(new ServiceProcess(std::move(process), std::move(mine)));
}

ServiceProcess::~ServiceProcess() {
    if (!stopped_) (void)Stop();
}

platform::Result<int> ServiceProcess::Stop() {
    stopped_ = true;
    connections_.Reset();
    auto status = process_.Wait(std::chrono::seconds(5));
    // A failed wait kills the child and waits again without a limit to reap it, but the caller
    // still gets the first wait's error.
    if (!status) {
        (void)process_.Kill();
        (void)process_.Wait();
    }
    return status;
}

platform::Result<zem::OwnedHandle> ServiceProcess::Connect(std::string_view name) {
    auto ends = TRY(zem::NewChannel());
    zem::OwnedHandle client(ends.first), service(ends.second);
    zem::Handle attach[] = {service.Get()};
    TRY(zem::WriteMsg(connections_.Get(), name, attach));
    (void)service.Release();  // the service's now
    return client;
}

}  // namespace host::files
