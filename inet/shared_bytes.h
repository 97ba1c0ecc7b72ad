// Received bytes with shared ownership: a view into a buffer that stays alive
// as long as any view of it does, so the stack can keep part of a received
// frame (an ICMP error quotes the packet) without copying it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace inet {

class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the buffer over; the view covers all of it.
    static SharedBytes Own(std::vector<uint8_t> bytes) {
        auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        std::span<const uint8_t> view(*owner);
        size_t footprint = owner->capacity();
        return SharedBytes(std::move(owner), view, footprint);
    }

    // A view of bytes that `owner` keeps alive; `footprint` is what the owner
    // holds.
    static SharedBytes Adopt(std::shared_ptr<const void> owner, std::span<const uint8_t> view, size_t footprint) {
        return SharedBytes(std::move(owner), view, footprint);
    }

    std::span<const uint8_t> Bytes() const { return view_; }
    size_t size() const { return view_.size(); }
    // The size of the whole buffer this view keeps alive: what holding on to
    // the view costs.
    size_t Footprint() const { return footprint_; }
    // What keeps the bytes alive, for holders of raw views into them.
    const std::shared_ptr<const void>& Owner() const { return owner_; }

    // A view of part of these bytes sharing their owner; the range must lie
    // within them.
    SharedBytes Slice(size_t offset, size_t length) const {
        return SharedBytes(owner_, view_.subspan(offset, length), footprint_);
    }

private:
    SharedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> view, size_t footprint)
        : owner_(std::move(owner)), view_(view), footprint_(footprint) {}

    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> view_;
    size_t footprint_ = 0;
};

}  // namespace inet
