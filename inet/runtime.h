// What the parts of one stack (its interface, ICMP, UDP, TCP, the filter,
// the resolver) share besides each other: the clock, the way tasks are
// started, and the stack's own life.
#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace inet {

// Starts a task that runs the function once.
using Spawner = std::function<void(std::function<void()>)>;

// The parts of a stack are members of it and live exactly as long as it
// does. Work that may outlast a call (a task, a connection, an endpoint)
// holds a part through a pointer that shares the whole stack's ownership,
// so no part goes while something still works with it.
class StackLife {
public:
    // Set once by the stack, right after it is made.
    void Share(std::weak_ptr<const void> stack) { stack_ = std::move(stack); }

    // `part`, a member of the stack, kept alive with the stack; null once
    // the stack is going.
    template <class Part>
    std::shared_ptr<Part> Hold(Part* part) const {
        std::shared_ptr<const void> stack = stack_.lock();
        if (!stack) return nullptr;
        return std::shared_ptr<Part>(std::move(stack), part);
    }

private:
    std::weak_ptr<const void> stack_;
};

struct Runtime {
    // Replaced by tests before the stack is used from other tasks.
    platform::NowFunc now;
    Spawner Spawn;
    StackLife Life;
};

}  // namespace inet
