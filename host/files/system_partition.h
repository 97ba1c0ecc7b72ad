// The system partition on this machine: a folder that keeps the system
// information in "system.json" and each stored image as "images/V.img" (V
// the image's version). Images arrive in "incoming" and are renamed into
// "images" only once their length and SHA-256 digest are right.
//
// This machine runs from development media in the sense of the system, but
// it keeps a partition so that updates can be exercised: the information
// starts as installed, running version 0 named "development", keeping one
// previous system. A received image is stored in the state "ready".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/fd.h"
#include "sdk/files/system.h"

namespace host::files {

using platform::Fd;

class SystemPartition {
public:
    class Transfer;

    // Opens the partition kept in directory `dir` (an O_PATH descriptor),
    // creating what is missing and clearing transfers that never ended.
    static platform::Result<std::unique_ptr<SystemPartition>> Open(Fd dir);

    ::files::SystemInfo Info() const;
    // The information as one JSON object.
    std::string InfoJSON() const;
    // Keeps n previous systems (0 to 16; EINVAL otherwise) and removes the
    // images beyond that.
    platform::Status SetKeep(uint32_t n);

    // Starts receiving an image: EINVAL for a negative version, a name that
    // is empty, longer than 256 bytes or holds control characters, or a
    // digest that is not 64 lower-case hexadecimal digits; EEXIST for the
    // running system's version.
    platform::Result<std::unique_ptr<Transfer>> Begin(int64_t version, uint32_t length, std::string_view name,
                                                      std::string_view digest);
    // Stores a complete image: EINVAL when fewer bytes than announced arrived
    // or the digest differs (the image is dropped then).
    platform::Status Finish(Transfer& t);

private:
    SystemPartition(Fd dir, Fd images, Fd incoming) noexcept;
    platform::Status save();  // with mu_ held
    void prune();             // with mu_ held

    Fd dir_, images_, incoming_;
    mutable std::mutex mu_;
    ::files::SystemInfo info_;  // guarded by mu_
    uint64_t nextTransfer_ = 0;  // guarded by mu_
};

// An image being received, in order, into a file of its own.
class SystemPartition::Transfer {
public:
    ~Transfer();  // drops the file unless the image was stored
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The next piece: EINVAL unless it starts where the last one ended and
    // stays within the announced length.
    platform::Status Write(int64_t offset, std::span<const uint8_t> data);

private:
    friend class SystemPartition;
    Transfer() = default;
    struct Hash;

    int incomingDir_ = -1;
    std::string file_;
    Fd fd_;
    int64_t version_ = 0;
    std::string name_;
    std::string digest_;
    uint64_t length_ = 0;
    uint64_t received_ = 0;
    std::unique_ptr<Hash> hash_;
    bool stored_ = false;
};

}  // namespace host::files
