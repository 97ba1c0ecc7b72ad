// One client of the file service: its open files, what it was allowed, and
// the system image it is sending.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/confined_root.h"
#include "host/files/system_partition.h"
#include "sdk/files/protocol.h"

namespace host::files {

class Service;

class Session {
public:
    using Folders = std::map<std::string, std::shared_ptr<const ConfinedRoot>, std::less<>>;

    Session(Service& service, std::string client, Folders folders);

    // The reply to one request. Its Data views buffers of the session that
    // stay valid until the next call.
    ::files::Reply Handle(const ::files::Request& req);

    // The most files one client may hold open.
    static constexpr size_t maxOpen = 1024;

private:
    // A request path's folder and the path inside it.
    struct Place {
        const ConfinedRoot* Root = nullptr;
        std::string_view Rest;
    };
    platform::Result<Place> place(std::string_view path) const;
    platform::Result<int> fileOf(uint32_t handle) const;

    ::files::Reply open(const ::files::Request& req);
    ::files::Reply close(const ::files::Request& req);
    ::files::Reply read(const ::files::Request& req);
    ::files::Reply write(const ::files::Request& req);
    ::files::Reply stat(const ::files::Request& req);
    ::files::Reply fstat(const ::files::Request& req);
    ::files::Reply readDir(const ::files::Request& req);
    ::files::Reply mkdir(const ::files::Request& req);
    ::files::Reply remove(const ::files::Request& req);
    ::files::Reply rename(const ::files::Request& req);
    ::files::Reply truncate(const ::files::Request& req);
    ::files::Reply sync(const ::files::Request& req);
    ::files::Reply whoAmI();
    ::files::Reply request(const ::files::Request& req);
    ::files::Reply system(const ::files::Request& req);

    Service& service_;
    std::string client_;
    Folders folders_;
    std::set<std::string, std::less<>> granted_;
    std::map<uint32_t, Fd> open_;
    uint32_t nextHandle_ = 1;
    std::unique_ptr<SystemPartition::Transfer> transfer_;
    std::vector<uint8_t> data_;  // the Data of the last reply
};

}  // namespace host::files
