/*
 * Matches replies to requests over a single channel shared by concurrent callers. A call registers
 * a one-place queue under a fresh number, writes its request and blocks on that queue; the reader
 * task looks up the number in each reply and pushes the reply there. When the channel fails, the
 * reader closes the queues still registered, which wakes their callers. The free functions run the
 * same calls on a connection made once per process.
 */
#include "sdk/network/client.h"

#include <array>
#include <string>
#include <vector>

#include "platform/json.h"
#include "sdk/startup/startup.h"
#include "sdk/zem/channel.h"

namespace network {

const platform::Error ErrNotDeclared =
    platform::Error::New("network: the app's manifest doesn't declare \"network\"");
const platform::Error ErrServiceGone = platform::Error::New("network: the connection to the network service ended");

Conn::Conn(zem::OwnedHandle c) : ch_(std::move(c)), reader_([this] { read(); }) {}

Conn::~Conn() { reader_.Join(); }

void Conn::read() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        std::array<zem::Handle, 1> hs{};
        auto got = zem::ReadMsgWait(ch_.Get(), buf, hs);
        if (!got) {
            // A reply too large was dropped by the kernel; the channel
            // itself is still good.
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;
        }
        // Owned before parsing, so the handle is closed on each path that drops the message.
        zem::OwnedHandle h(got->Handles == 1 ? hs[0] : zem::noHandle);
        auto r = platform::json::Unmarshal<Reply>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        if (!r) continue;
        std::shared_ptr<Slot> s;
        {
            std::lock_guard lock(mu_);
            auto it = waiting_.find(r->ID);
            if (it == waiting_.end()) continue;  // nobody waits: the handle closes here
            s = std::move(it->second);
            waiting_.erase(it);
        }
        s->TryPush(ReplyWithHandle{std::move(*r), std::move(h)});  // one slot, one reply: never full
    }
    // Every caller waiting now, and every later one, ends at once.
    std::lock_guard lock(mu_);
    // Set under the lock that callHandle registers under: a call either sees ended_ or has its
    // slot closed below, so none waits for a reply that cannot come.
    ended_ = true;
    for (auto& [id, s] : waiting_) s->Close();
    waiting_.clear();
}

platform::Result<ReplyWithHandle> Conn::callHandle(Request req) {
    auto s = std::make_shared<Slot>(1);
    {
        std::lock_guard lock(mu_);
        if (ended_) return platform::Fail(ErrServiceGone);
        req.ID = ++nextID_;
        // Registered before the write, because the reply may arrive before Write returns and the
        // reader drops replies with an unknown number.
        waiting_[req.ID] = s;
    }
    if (auto w = zem::Write(ch_.Get(), platform::json::Marshal(req)); !w) {
        std::lock_guard lock(mu_);
        // No reply will come for an unsent request, so its slot must not stay behind.
        waiting_.erase(req.ID);
        return platform::Fail(w.error());
    }
    auto got = s->Pop();
    if (!got) return platform::Fail(ErrServiceGone);
    if (!got->R.Error.empty()) return platform::Fail(platform::Error::New(got->R.Error));
    return std::move(*got);
}

platform::Result<Reply> Conn::call(Request req) {
    auto r = TRY(callHandle(std::move(req)));
    return std::move(r.R);  // r.h closes here
}

// It lives as long as the process: its reader task may be blocked in a read
// at exit.
Conn* ProcessConn() {
    // Initialised once even with concurrent first callers; a null result is kept too, so the
    // handle is not looked up again.
    static Conn* const c = []() -> Conn* {
        auto h = startup::Handle("network");
        if (!h) return nullptr;
        return new Conn(zem::OwnedHandle(*h));
    }();
    return c;
}

bool connect() { return ProcessConn() != nullptr; }

platform::Result<ReplyWithHandle> callHandle(Request req) {
    Conn* c = ProcessConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return c->callHandle(std::move(req));
}

platform::Result<Reply> call(Request req) {
    Conn* c = ProcessConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return c->call(std::move(req));
}

platform::Status Ask(std::string_view reason) {
    TRY(call(Request{.Op = "ask", .Reason = std::string(reason)}));
    return platform::Ok();
}

}  // namespace network
