// The segmentation and checksum offloads of a TAP device (IFF_VNET_HDR with
// TUNSETOFFLOAD): Linux hands over TCP segments of up to 64 KiB with a header
// that says how to cut them, and takes such segments from us, as a network
// card with segmentation offload would. The system's stack sees only frames
// of its wire: what Linux hands over is cut here into the frames Linux would
// have sent without the offload, and a run of the stack's back-to-back
// segments of one connection goes to Linux as one, which Linux cuts into
// exactly those segments again when it forwards them. One read or write then
// carries up to 45 full frames: on a virtual machine the entry into and exit
// from the kernel cost more than the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host::kernel {

// The header before every packet read from or written to such a descriptor
// (Linux's virtio_net_hdr, in the host's byte order).
struct OffloadHeader {
    static constexpr size_t size = 10;
    static constexpr uint8_t needsChecksum = 1;  // the checksum at ChecksumStart + ChecksumOffset is to be done
    static constexpr uint8_t segmentNone = 0, segmentTCPv4 = 1;

    uint8_t Flags = 0;
    uint8_t SegmentType = segmentNone;
    uint16_t HeaderLength = 0;  // Ethernet, IP and TCP headers of a segment to cut
    uint16_t SegmentSize = 0;   // payload bytes of each segment but the last
    uint16_t ChecksumStart = 0;
    uint16_t ChecksumOffset = 0;

    static OffloadHeader Parse(std::span<const uint8_t, size> b);
    std::array<uint8_t, size> Bytes() const;
};

// The offloads this system asks a TAP device for.
unsigned TapOffloads();

// Cuts what one read of the device gave (an offload header and a packet)
// into frames of the wire, one at a time.
class FrameCutter {
public:
    // Room for the largest packet Linux hands over, and its header.
    FrameCutter() : read_(OffloadHeader::size + 65536 + 64) {}

    // Where the next read goes.
    std::span<uint8_t> Space() { return read_; }
    // Takes the `n` bytes read. False when they are not a packet this
    // system can take: it is lost, as a malformed frame on a wire is.
    bool Load(size_t n);
    bool Empty() const { return next_ >= count_; }
    // Writes the next frame into `out`: its length, or 0 when it does not
    // fit there (the frame is skipped, as a too-long frame is dropped).
    size_t Next(std::span<uint8_t> out);

private:
    bool loadSegments(const OffloadHeader& h);
    bool loadWhole(const OffloadHeader& h);

    std::vector<uint8_t> read_;
    size_t packetLength_ = 0;
    // A segment to cut: its headers' sizes and the payload per frame.
    size_t ipLength_ = 0, tcpLength_ = 0, segmentSize_ = 0, payload_ = 0;
    bool cutting_ = false;
    size_t next_ = 0, count_ = 0;
};

// How many of `frames`, from the first on, go to Linux as one segment of at
// most `limit` IP bytes: back-to-back full-size data segments of one
// connection, the last of them perhaps shorter or pushed, with the same
// headers but for their sequence numbers, IP identifiers and checksums. 1
// when the first goes alone.
size_t JoinableRun(std::span<const std::span<const uint8_t>> frames, size_t limit = 65535);

// The offload header and the Ethernet, IP and TCP headers of the segment
// made of `frames` (a run JoinableRun found, of two or more): the payloads
// follow these headers in order.
std::vector<uint8_t> JoinedHeaders(std::span<const std::span<const uint8_t>> frames, OffloadHeader& h);

}  // namespace host::kernel
