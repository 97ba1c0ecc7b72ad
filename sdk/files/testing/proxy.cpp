/*
 * Relays messages between a client and the service on a task of its own, strictly one request and
 * one reply at a time. Each request is recorded, shown to the hook, forwarded, and its reply
 * rewritten before the client gets it. The test and the task share the record and the rewrite
 * function under a mutex.
 */
#include "sdk/files/testing/proxy.h"

#include "sdk/zem/channel.h"

namespace files::testing {

Proxy::Proxy(zem::OwnedHandle service, OnRequest onRequest, Rewrite rewrite)
    : onRequest_(std::move(onRequest)), rewrite_(std::move(rewrite)) {
    auto ends = zem::NewChannel();
    if (!ends) return;
    clientEnd_.Reset(ends->first);
    zem::OwnedHandle mine(ends->second);
    // The task owns both handles, so they close when run returns.
    task_ = platform::Task([this, mine = std::move(mine), service = std::move(service)]() mutable {
        run(std::move(mine), std::move(service));
    });
}

Proxy::~Proxy() { task_.Join(); }

zem::OwnedHandle Proxy::Client() { return std::move(clientEnd_); }

void Proxy::SetRewrite(Rewrite rewrite) {
    std::lock_guard lock(mu_);
    rewrite_ = std::move(rewrite);
}

std::vector<Seen> Proxy::Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

void Proxy::ClearRequests() {
    std::lock_guard lock(mu_);
    seen_.clear();
}

void Proxy::run(zem::OwnedHandle client, zem::OwnedHandle service) {
    std::vector<uint8_t> in(maxRequest), out(maxReply * 2);
    for (;;) {
        auto n = zem::ReadWait(client.Get(), in);
        if (!n) return;
        std::span<const uint8_t> msg(in.data(), *n);
        Seen s;
        // A request that cannot be decoded is recorded as an empty Seen and still forwarded.
        if (auto req = UnmarshalRequest(msg)) {
            s = Seen{req->Op, req->Handle, req->Flags, req->Offset, req->Count, std::string(req->Path),
                     std::string(req->Path2), std::vector<uint8_t>(req->Data.begin(), req->Data.end())};
        }
        {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
        }
        // Called without the lock, so the hook may use Requests().
        if (onRequest_ && onRequest_(s) == Action::Drop) continue;
        if (!zem::Write(service.Get(), msg)) return;
        auto m = zem::ReadWait(service.Get(), out);
        if (!m) return;
        std::vector<uint8_t> reply(out.begin(), out.begin() + static_cast<long>(*m));
        {
            std::lock_guard lock(mu_);
            // Runs with mu_ held: a rewrite that calls SetRewrite, Requests or ClearRequests would
            // deadlock.
            if (rewrite_) rewrite_(s, reply);
        }
        // An empty reply cannot be sent: the proxy ends, and to the client
        // the service is gone.
        if (!zem::Write(client.Get(), reply)) return;
    }
}

}  // namespace files::testing
