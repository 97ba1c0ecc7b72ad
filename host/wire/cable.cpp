/*
 * Builds a cable from two frame pipes, keeping one end of each and joining the kept ends with one
 * pump per direction.
 */
#include "host/wire/cable.h"

namespace host::wire {

platform::Result<std::unique_ptr<Cable>> Cable::New(Impairment aToB, Impairment bToA) {
    auto pipeA = TRY(FramePipe());
    auto pipeB = TRY(FramePipe());
    std::unique_ptr<Cable> c(new Cable());
    c->a_ = DeviceEnd{std::move(pipeA[0]), DeviceInfo{RandomMac(), 1500, 0}};
    c->b_ = DeviceEnd{std::move(pipeB[0]), DeviceInfo{RandomMac(), 1500, 0}};
    c->innerA_ = std::move(pipeA[1]);
    c->innerB_ = std::move(pipeB[1]);
    // The pumps get bare descriptor numbers; ownership stays with innerA_ and innerB_, which are
    // declared earlier and so close later.
    int toA = c->innerA_.Get(), toB = c->innerB_.Get();
    c->aToB_ = std::make_unique<FramePump>(toA, toB, aToB);
    c->bToA_ = std::make_unique<FramePump>(toB, toA, bToA);
    return c;
}

}  // namespace host::wire
