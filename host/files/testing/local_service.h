// The file service in the test's own process, over real channels: each
// Connect starts a task that serves one client until its end closes.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "host/files/service.h"
#include "host/files/testing/temp_dir.h"
#include "platform/task.h"
#include "sdk/zem/channel.h"

namespace host::files::testing {

class LocalService {
public:
    // A service on a fresh temporary root, as user "ann" unless told.
    explicit LocalService(ServiceOptions options = {}) {
        if (options.Root.empty()) options.Root = root_ / "var";
        if (options.User.empty()) options.User = "ann";
        auto s = Service::Open(options);
        if (s) service_ = std::move(*s);
        else error_ = s.error().Message();
    }
    // Waits for every served client to close its end: close them first.
    ~LocalService() { tasks_.clear(); }

    bool Ok() const { return service_ != nullptr; }
    const std::string& Error() const { return error_; }
    Service& Get() { return *service_; }
    std::string Root() const { return root_ / "var"; }
    // The host folder behind "data" for `client`.
    std::string DataOf(const std::string& client) const { return Root() + "/users/ann/data/" + client; }

    // The client's end of a new channel served as `client`. The client's
    // folders exist when it returns.
    zem::OwnedHandle Connect(const std::string& client = "apps") {
        (void)service_->FoldersOf(client);
        auto ends = zem::NewChannel();
        if (!ends) return {};
        zem::OwnedHandle mine(ends->first);
        tasks_.emplace_back([this, client, theirs = zem::OwnedHandle(ends->second)] {
            service_->Serve(theirs.Get(), client);
        });
        return mine;
    }

private:
    TempDir root_;
    std::unique_ptr<Service> service_;
    std::string error_;
    std::list<platform::Task> tasks_;
};

}  // namespace host::files::testing
