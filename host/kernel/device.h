// Network devices of the Linux stand-in, host side.
//
// A network device is a descriptor that carries one Ethernet frame per read or
// write. Its hardware address, MTU and kind are not something Linux can report
// for it, so they travel with it: each process keeps a table from descriptor to
// device record. Whoever creates a device registers it (RegisterDevice); the
// spawner hands the records of a child's start-up devices over in the
// environment variable devicesEnv, "FD=MAC/MTU/KIND" entries separated by
// commas, for example "3=02:00:0a:00:00:01/1500/0,4=02:00:0a:00:00:02/1400/1".
// A device handle attached to a channel message arrives as a descriptor
// without a record: devices are handed over at start-up only. A process that
// sends on a TAP descriptor gets a transmit ring for it (transmit_ring.h);
// wires behind sockets take each frame as it is sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace host::kernel {

inline constexpr const char* devicesEnv = "ZEM_NETDEV";

struct DeviceInfo {
    std::array<uint8_t, 6> MAC{};
    uint16_t MTU = 1500;
    uint8_t Kind = 0;  // 0 wired, 1 wireless, 2 cellular

    // The 9-byte record of the device-information call.
    std::array<uint8_t, 9> Record() const;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// A descriptor and the device it carries, as a child's start-up device.
struct DeviceEntry {
    int FD = -1;
    DeviceInfo Info;
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

extern const platform::Error ErrNotDescriptor;
extern const platform::Error ErrBadDeviceList;

// Makes fd a network device of this process (non-blocking from now on). The
// record goes when the handle is closed or attached to a message.
platform::Status RegisterDevice(int fd, const DeviceInfo& info);

// Drops fd's record, if any, and ends its transmit ring: called before the
// descriptor is closed or given away, so that nothing writes to it any more
// and a later descriptor with the same number never inherits the record. The
// kernel's close does it; whoever closes a device otherwise must.
void ForgetDevice(int fd);

// A task that receives a device's frames and answers them (a stack's
// acknowledgements) queues its answers while it is handing out the frames of
// one read: a TAP device's writer is woken once for them, and a socket
// device sends them, with whatever other tasks sent meanwhile, in one call,
// when the task reads the device again or waits. This does it now; every
// wait of this thread does.
void WakeHeldWriters();

// The record of fd when it is a registered device of this process.
std::optional<DeviceInfo> DeviceOf(int fd);

// The read and write system calls this process made on TAP descriptors
// (each may carry many frames), and the wake-ups of their transmit rings'
// writers: what the batching of the frame path saves is seen here.
struct DeviceCalls {
    uint64_t Reads = 0, Writes = 0, WriterWakes = 0;
};
DeviceCalls DeviceCallCounts();
void CountDeviceRead();
void CountDeviceWrite();
void CountWriterWake();

// The text of devicesEnv for these entries, and back.
std::string FormatDevices(const std::vector<DeviceEntry>& devices);
platform::Result<std::vector<DeviceEntry>> ParseDevices(std::string_view text);

}  // namespace host::kernel
