#include "host/kernel/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "host/kernel/device_table.h"

namespace host::kernel {

const platform::Error ErrNotDescriptor =
    platform::Error::New("kernel: not an open descriptor above standard I/O");
const platform::Error ErrBadDeviceList = platform::Error::New("kernel: malformed device list");

std::array<uint8_t, 9> DeviceInfo::Record() const {
    std::array<uint8_t, 9> r{};
    std::memcpy(r.data(), MAC.data(), 6);
    r[6] = static_cast<uint8_t>(MTU & 0xff);
    r[7] = static_cast<uint8_t>(MTU >> 8);
    r[8] = Kind;
    return r;
}

namespace {

bool isSocket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A TAP descriptor whose packets come with an offload header.
bool hasOffloads(int fd) {
    ifreq req{};
    return ioctl(fd, TUNGETIFF, &req) == 0 && (req.ifr_flags & IFF_VNET_HDR) != 0;
}

void makeNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A frame of the device's MTU with its Ethernet header and a VLAN tag.
size_t largestFrame(const DeviceInfo& info) { return size_t(std::max<uint16_t>(info.MTU, 576)) + 18; }

// What a send on a device goes through: a TAP descriptor's ring (null
// before its first send) or a socket device's held frames.
struct SendPath {
    std::shared_ptr<TransmitRing> Ring;
    std::shared_ptr<HeldFrames> Outgoing;
};

// What a receive on a device goes through: the frames cut from a TAP
// descriptor's last read (with offloads), or a socket device's queued
// frames and the frames held while they are handed out; none for a plain
// TAP descriptor.
struct ReceivePath {
    std::shared_ptr<ReceivedFrames> Received;
    std::shared_ptr<QueuedFrames> Queued;
    std::shared_ptr<HeldFrames> Outgoing;
};

class DeviceTable {
public:
    // Loaded once per process with the devices the spawner handed over.
    DeviceTable() {
        const char* text = std::getenv(devicesEnv);
        if (text == nullptr) return;
        auto devices = ParseDevices(text);
        if (!devices) return;
        for (const DeviceEntry& d : *devices) {
            if (HandleFd(static_cast<uint64_t>(d.FD)) < 0 || !IsOpen(d.FD)) continue;
            Add(d.FD, d.Info);
        }
    }

    void Add(int fd, const DeviceInfo& info) {
        makeNonBlocking(fd);
        DeviceSlot slot{info, isSocket(fd)};
        if (!slot.Socket && hasOffloads(fd)) slot.Received = std::make_shared<ReceivedFrames>();
        if (slot.Socket) {
            slot.Queued = std::make_shared<QueuedFrames>();
            slot.Outgoing = std::make_shared<HeldFrames>(fd);
        }
        std::lock_guard lock(mu_);
        slots_[fd] = slot;
        size_.store(slots_.size(), std::memory_order_release);
    }

    std::optional<DeviceSlot> Find(int fd) {
        return withSlot(fd, [](const DeviceSlot& slot) { return slot; });
    }

    // What a send or a receive on fd needs of its record: the references
    // it uses, where a copy of the record would take all four at every
    // frame.
    std::optional<SendPath> Sending(int fd) {
        return withSlot(fd, [](const DeviceSlot& slot) {
            if (slot.Socket) return SendPath{.Outgoing = slot.Outgoing};
            return SendPath{.Ring = slot.Ring};
        });
    }
    std::optional<ReceivePath> Receiving(int fd) {
        return withSlot(fd, [](const DeviceSlot& slot) {
            if (slot.Socket) return ReceivePath{.Queued = slot.Queued, .Outgoing = slot.Outgoing};
            return ReceivePath{.Received = slot.Received};
        });
    }

    void Forget(int fd) {
        // Closing and attaching handles is common and devices are rare: skip
        // the lock while the table is empty.
        if (size_.load(std::memory_order_acquire) == 0) return;
        std::shared_ptr<TransmitRing> ring;
        std::shared_ptr<HeldFrames> outgoing;
        {
            std::lock_guard lock(mu_);
            auto it = slots_.find(fd);
            if (it == slots_.end()) return;
            ring = std::move(it->second.Ring);
            outgoing = std::move(it->second.Outgoing);
            slots_.erase(it);
            size_.store(slots_.size(), std::memory_order_release);
        }
        // The descriptor is closed or given away next: its writer ends first,
        // even while a send in progress still holds the ring, and frames held
        // for it are never sent to whatever gets its number next.
        if (ring) ring->Stop();
        if (outgoing) {
            std::lock_guard lock(outgoing->Mu);
            outgoing->Forgotten = true;
            outgoing->Sender.Drop();
        }
    }

    // fd's transmit ring, started by the first send.
    std::shared_ptr<TransmitRing> Ring(int fd) {
        std::lock_guard lock(mu_);
        auto it = slots_.find(fd);
        if (it == slots_.end()) return nullptr;
        DeviceSlot& slot = it->second;
        if (!slot.Ring)
            slot.Ring = std::make_shared<TransmitRing>(fd, largestFrame(slot.Info), 512, slot.Received != nullptr);
        return slot.Ring;
    }

private:
    template <class Take>
    auto withSlot(int fd, Take take) -> std::optional<decltype(take(std::declval<const DeviceSlot&>()))> {
        if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::lock_guard lock(mu_);
        auto it = slots_.find(fd);
        if (it == slots_.end()) return std::nullopt;
        return take(it->second);
    }

    std::mutex mu_;
    std::unordered_map<int, DeviceSlot> slots_;
    std::atomic<size_t> size_{0};
};

DeviceTable& table() {
    static DeviceTable t;
    return t;
}

// Why fd is not a device: it names nothing, or something else.
int64_t notADevice(int fd) { return IsOpen(fd) ? ErrWrongType : ErrBadHandle; }

bool parseHexByte(std::string_view s, uint8_t& out) {
    if (s.size() != 2) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + 2, out, 16);
    return ec == std::errc() && p == s.data() + 2;
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<DeviceEntry> parseDevice(std::string_view item) {
    DeviceEntry d;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || !parseDecimal(item.substr(0, eq), d.FD)) return std::nullopt;
    std::string_view rest = item.substr(eq + 1);
    size_t slash1 = rest.find('/');
    size_t slash2 = slash1 == std::string_view::npos ? slash1 : rest.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos) return std::nullopt;
    std::string_view mac = rest.substr(0, slash1);
    if (mac.size() != 17) return std::nullopt;
    for (size_t i = 0; i < 6; i++) {
        if (i > 0 && mac[i * 3 - 1] != ':') return std::nullopt;
        if (!parseHexByte(mac.substr(i * 3, 2), d.Info.MAC[i])) return std::nullopt;
    }
    if (!parseDecimal(rest.substr(slash1 + 1, slash2 - slash1 - 1), d.Info.MTU)) return std::nullopt;
    if (!parseDecimal(rest.substr(slash2 + 1), d.Info.Kind)) return std::nullopt;
    return d;
}

}  // namespace

std::optional<DeviceSlot> FindDevice(int fd) { return table().Find(fd); }

void ForgetDevice(int fd) { table().Forget(fd); }

platform::Status RegisterDevice(int fd, const DeviceInfo& info) {
    if (HandleFd(static_cast<uint64_t>(fd)) < 0 || !IsOpen(fd)) return platform::Fail(ErrNotDescriptor);
    table().Add(fd, info);
    return platform::Ok();
}

std::optional<DeviceInfo> DeviceOf(int fd) {
    auto slot = FindDevice(fd);
    if (!slot) return std::nullopt;
    return slot->Info;
}

std::string FormatDevices(const std::vector<DeviceEntry>& devices) {
    std::string out;
    for (const DeviceEntry& d : devices) {
        if (!out.empty()) out += ',';
        const auto& m = d.Info.MAC;
        out += fmt::format("{}={:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}/{}/{}", d.FD, m[0], m[1], m[2],
                           m[3], m[4], m[5], d.Info.MTU, d.Info.Kind);
    }
    return out;
}

platform::Result<std::vector<DeviceEntry>> ParseDevices(std::string_view text) {
    std::vector<DeviceEntry> out;
    if (text.empty()) return out;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        auto d = parseDevice(item);
        if (!d) return platform::Fail(ErrBadDeviceList.Wrap(fmt::format("entry \"{}\"", item)));
        out.push_back(*d);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

namespace {

std::atomic<uint64_t> deviceReads{0}, deviceWrites{0}, writerWakes{0};

// Sends what a socket device held (HeldFrames) and holds no more.
void sendHeld(HeldFrames& h) {
    std::lock_guard lock(h.Mu);
    h.Holding = false;
    if (!h.Forgotten) h.Sender.Flush();
}

// The TAP device whose read this thread is handing out frame by frame and
// the ring it queued answers on without a wake, or the socket device whose
// sends wait for the end of its batch (WakeHeldWriters).
struct HeldWake {
    int Device = -1;
    std::shared_ptr<TransmitRing> Ring;
    std::shared_ptr<HeldFrames> Frames;
    // A task that ends between its reads still has its answers sent.
    ~HeldWake() {
        if (Ring) Ring->Wake();
        if (Frames) sendHeld(*Frames);
    }
};
thread_local HeldWake held;

// The next frame of what the last read gave, or of a new read: each read of
// such a descriptor may carry many frames of the wire.
int64_t receiveCut(int fd, ReceivedFrames& r, std::span<uint8_t> out) {
    std::lock_guard lock(r.Mu);
    while (r.Cutter.Empty()) {
        WakeHeldWriters();
        CountDeviceRead();
        ssize_t n = read(fd, r.Cutter.Space().data(), r.Cutter.Space().size());
        if (n < 0) return FromErrno(errno);
        r.Cutter.Load(size_t(n));
    }
    held.Device = fd;
    const size_t n = r.Cutter.Next(out);
    if (n == 0) return ErrBufferTooSmall;  // the frame is dropped
    return int64_t(n);
}

// Sends through fd's ring; an answer to a frame of the read being handed
// out waits for the writer's one wake.
int64_t sendThroughRing(int fd, const std::shared_ptr<TransmitRing>& ring, std::span<const uint8_t> frame) {
    if (held.Device != fd) return ring->Send(frame);
    if (held.Ring != ring) {
        WakeHeldWriters();
        held.Device = fd;
        held.Ring = ring;
    }
    return ring->Send(frame, false);
}

// The next frame of the last batch read from a socket device, or of a new
// batch. Frames sent on the device while the batch is handed out are held
// until it has been.
int64_t receiveQueued(int fd, const ReceivePath& path, std::span<uint8_t> out) {
    QueuedFrames& q = *path.Queued;
    std::lock_guard lock(q.Mu);
    if (q.Next == q.Count) {
        WakeHeldWriters();
        if (q.Closed) return ErrPeerClosed;
        const auto got = q.Batch.Read(fd);
        if (got.Error != 0) return FromErrno(got.Error);
        q.Next = 0;
        q.Count = got.Frames;
        q.Closed = got.Closed;
        if (q.Count == 0) return q.Closed ? ErrPeerClosed : FromErrno(EAGAIN);
        {
            std::lock_guard holding(path.Outgoing->Mu);
            path.Outgoing->Holding = true;
        }
        held.Frames = path.Outgoing;
    }
    const size_t i = q.Next++;
    const auto frame = q.Batch.Frame(i);
    if (q.Batch.Cut(i) || frame.size() > out.size()) return ErrBufferTooSmall;  // the frame is dropped
    std::memcpy(out.data(), frame.data(), frame.size());
    return int64_t(frame.size());
}

}  // namespace

void WakeHeldWriters() {
    held.Device = -1;
    if (held.Frames) {
        sendHeld(*held.Frames);
        held.Frames.reset();
    }
    if (!held.Ring) return;
    held.Ring->Wake();
    held.Ring.reset();
}

void CountDeviceRead() { deviceReads.fetch_add(1, std::memory_order_relaxed); }
void CountDeviceWrite() { deviceWrites.fetch_add(1, std::memory_order_relaxed); }
void CountWriterWake() { writerWakes.fetch_add(1, std::memory_order_relaxed); }

DeviceCalls DeviceCallCounts() {
    return {deviceReads.load(std::memory_order_relaxed), deviceWrites.load(std::memory_order_relaxed),
            writerWakes.load(std::memory_order_relaxed)};
}

int64_t NetInfo(uint64_t device, uint64_t recordAddr) {
    int fd = HandleFd(device);
    if (fd < 0) return ErrBadHandle;
    auto slot = FindDevice(fd);
    if (!slot) return notADevice(fd);
    if (recordAddr == 0) return ErrBadAddress;
    auto record = slot->Info.Record();
    std::memcpy(reinterpret_cast<void*>(recordAddr), record.data(), record.size());
    return 0;
}

int64_t NetSend(uint64_t device, uint64_t frameAddr, uint64_t frameLen) {
    int fd = HandleFd(device);
    if (fd < 0) return ErrBadHandle;
    auto path = table().Sending(fd);
    if (!path) return notADevice(fd);
    if (frameLen == 0) return ErrInvalidArgs;
    if (frameAddr == 0) return ErrBadAddress;
    const void* frame = reinterpret_cast<const void*>(frameAddr);
    if (!path->Outgoing) {
        auto ring = path->Ring ? std::move(path->Ring) : table().Ring(fd);
        if (!ring) return notADevice(fd);  // closed meanwhile
        return sendThroughRing(fd, ring, {static_cast<const uint8_t*>(frame), frameLen});
    }
    HeldFrames& outgoing = *path->Outgoing;
    std::lock_guard lock(outgoing.Mu);
    if (outgoing.Forgotten) return notADevice(fd);  // closed meanwhile
    if (outgoing.Holding) {
        outgoing.Sender.Add({static_cast<const uint8_t*>(frame), frameLen});
        return 0;
    }
    if (send(fd, frame, frameLen, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return FromErrno(errno);
    return 0;
}

int64_t NetRecv(uint64_t device, uint64_t bufAddr, uint64_t bufLen) {
    int fd = HandleFd(device);
    if (fd < 0) return ErrBadHandle;
    auto path = table().Receiving(fd);
    if (!path) return notADevice(fd);
    if (bufLen != 0 && bufAddr == 0) return ErrBadAddress;
    void* buf = reinterpret_cast<void*>(bufAddr);
    if (path->Received) return receiveCut(fd, *path->Received, {static_cast<uint8_t*>(buf), bufLen});
    if (!path->Queued) {
        WakeHeldWriters();
        CountDeviceRead();
        ssize_t n = read(fd, buf, bufLen);
        if (n < 0) return FromErrno(errno);
        return n;
    }
    return receiveQueued(fd, *path, {static_cast<uint8_t*>(buf), bufLen});
}

}  // namespace host::kernel
