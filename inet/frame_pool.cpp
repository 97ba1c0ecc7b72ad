#include "inet/frame_pool.h"

namespace inet {

// Blocks of one size (a frame's bytes with their shared owner's count, as
// allocate_shared lays them out). The taker draws from a list of its own and
// takes over all returned blocks at once when it runs dry, so it locks once
// per many frames; blocks are returned one at a time, under the lock. The
// store outlives the pool until its last block is back; it keeps count with
// the lock it takes anyway, so that a frame costs no shared counter of its own.
class FramePool::Store {
public:
    explicit Store(size_t keep) : keep_(keep) {
        local_.reserve(keep);
        returned_.reserve(keep);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Called by the taker only.
    void* allocate(size_t bytes) {
        given_++;
        if (blockSize_ == 0) blockSize_ = bytes;  // the first block fixes the size
        if (bytes != blockSize_) return ::operator new(bytes);
        if (local_.empty()) {
            std::lock_guard lock(mu_);
            local_.swap(returned_);
            held_ = 0;
        }
        if (local_.empty()) return ::operator new(bytes);
        void* p = local_.back();
        local_.pop_back();
        return p;
    }

    void deallocate(void* p, size_t bytes) {
        bool last = false;
        {
            std::lock_guard lock(mu_);
            back_++;
            // blockSize_ was set before this block was given out.
            if (bytes == blockSize_ && held_ < keep_ && !poolGone_) {
                returned_.push_back(p);
                held_++;
                return;
            }
            last = poolGone_ && back_ == given_;
        }
        ::operator delete(p);
        if (last) delete this;
    }

    // The pool is gone: the store goes once every block is back.
    void Release() {
        bool last = false;
        {
            std::lock_guard lock(mu_);
            poolGone_ = true;
            last = back_ == given_;
        }
        if (last) delete this;
    }

    size_t Held() {
        std::lock_guard lock(mu_);
        return held_ + local_.size();
    }

private:
    ~Store() {
        for (void* p : local_) ::operator delete(p);
        for (void* p : returned_) ::operator delete(p);
    }

    const size_t keep_;
    // The taker's alone; read by others only once the pool is gone.
    size_t blockSize_ = 0;
    size_t given_ = 0;
    std::vector<void*> local_;

    std::mutex mu_;
    std::vector<void*> returned_;
    size_t held_ = 0;  // in returned_
    size_t back_ = 0;
    bool poolGone_ = false;
};

namespace {

template <class T>
struct StoreAllocator {
    using value_type = T;
    explicit StoreAllocator(FramePool::Store* s) : s(s) {}
    template <class U>
    StoreAllocator(const StoreAllocator<U>& other) : s(other.s) {}
    T* allocate(size_t n) { return static_cast<T*>(s->allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { s->deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const StoreAllocator<U>& other) const {
        return s == other.s;
    }
    FramePool::Store* s;
};

}  // namespace

FramePool::FramePool(size_t frameSize, size_t keep) : frameSize_(frameSize), store_(new Store(keep)) {}

FramePool::~FramePool() { store_->Release(); }

FramePool::Frame FramePool::Take() {
    // Not zeroed: only the bytes received are ever seen.
    return Frame(std::allocate_shared_for_overwrite<uint8_t[]>(StoreAllocator<uint8_t>(store_), frameSize_),
                 frameSize_);
}

size_t FramePool::Held() const { return store_->Held(); }

SharedBytes FramePool::Frame::Received(size_t n) && {
    const std::span<const uint8_t> view(bytes_.get(), std::min(n, size_));
    return SharedBytes::Adopt(std::move(bytes_), view, size_);
}

}  // namespace inet
