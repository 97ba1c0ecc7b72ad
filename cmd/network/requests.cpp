#include "cmd/network/requests.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/network/outbox.h"
#include "cmd/network/permissions.h"
#include "cmd/network/plain.h"
#include "cmd/network/settings.h"
#include "cmd/network/sockets.h"
#include "platform/json.h"
#include "platform/task.h"
#include "sdk/zem/channel.h"

namespace network::service {

namespace {

using namespace std::chrono_literals;

constexpr size_t requestBuffer = 16384;
constexpr int64_t reportedMTU = 1500;
constexpr int64_t maxPingSize = 1400;
constexpr std::chrono::nanoseconds maxPingTime = 30s, defaultPingTime = 2s;

constexpr const char* notAllowed = "permission denied: not allowed to use the network";
constexpr const char* noInterface = "no network interface";
constexpr const char* noSettingsAccess = "this app may not see or change the network's settings";
constexpr const char* busy = "network: too many requests in flight in the network service";

// One client: shared by its request loop and its requests in flight. The
// loop closes the channel once it has ended and no request is in flight.
struct Client {
    Client(manifest::Manifest manifest, zem::OwnedHandle channel, uint32_t id)
        : M(std::move(manifest)), Ch(std::move(channel)), PingID(id), Replies(Ch.Get()) {}
    manifest::Manifest M;
    zem::OwnedHandle Ch;
    uint32_t PingID;
    Outbox Replies;
    // The client's requests being worked on: at the bound its channel is
    // not read until one ends, so its sends wait as on any full channel.
    InFlight Working{clientRequests};
    std::mutex Mu;
    std::condition_variable Done;
    int Running = 0;  // guarded by Mu
};

Reply failed(std::string text) { return Reply{.Error = std::move(text)}; }

std::vector<std::string> texts(const std::vector<inet::IPAddr>& addrs) {
    std::vector<std::string> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) out.push_back(a.String());
    return out;
}

Info describe(NetworkInterface& i) {
    inet::Config c = i.Stack->Config();
    Info info{.Up = true, .Name = i.St.Name, .Kind = i.St.Kind, .MAC = i.Stack->MAC().String(), .MTU = reportedMTU};
    {
        std::lock_guard lock(i.Mu);
        info.From = i.From;
    }
    if (c.Addr) info.Addr = c.Addr->String();
    if (c.Gateway) info.Gateway = c.Gateway->String();
    info.DNS = texts(c.DNS);
    return info;
}

Reply ping(inet::Stack& stack, uint32_t pingID, const Request& r) {
    auto addrs = stack.LookupHost(r.Host);
    if (!addrs) return failed(plain(addrs.error()));
    if (addrs->empty()) return failed(plain(inet::ErrNotFound));
    inet::IPAddr dst = addrs->front();
    size_t size = size_t(std::clamp<int64_t>(r.Size, 0, maxPingSize));
    std::chrono::nanoseconds limit(r.Timeout);
    if (limit <= 0ns || limit > maxPingTime) limit = defaultPingTime;
    auto rtt = stack.Ping(dst, uint16_t(pingID), uint16_t(r.Seq), size, limit);
    if (!rtt) return failed(plain(rtt.error()));
    return Reply{.RTT = rtt->count(), .Addrs = {dst.String()}};
}

Reply resolve(inet::Stack& stack, const Request& r) {
    auto addrs = stack.LookupHost(r.Host);
    if (!addrs) return failed(plain(addrs.error()));
    return Reply{.Addrs = texts(*addrs)};
}

Reply settings(Service& s, const manifest::Manifest& m, const Request& r) {
    if (!m.Declares("network-settings")) return failed(noSettingsAccess);
    if (r.Op == "settings") {
        std::lock_guard lock(s.Mu);
        return Reply{.Settings = s.Settings};
    }
    if (!r.Settings) return failed("no settings");
    apply(s, *r.Settings);
    if (auto kept = save(s); !kept) return failed("applied, but not kept: " + kept.error().Message());
    return Reply{};
}

// The allowance of the app's sockets, shared by all its connections.
std::shared_ptr<Allowance> allowanceOf(Service& s, const std::string& app) {
    std::lock_guard lock(s.Mu);
    auto& a = s.Allowances[app];
    if (!a) a = Allowance::New(appSockets, appBufferBytes, s.AllSockets);
    return a;
}

// Handles one request and sends its reply to the client.
void respond(Service& s, Client& c, const Request& r) {
    SocketReply sr = handleSocket(s, c.M, r);
    if (!sr.Handled) sr.Reply = handle(s, c.M, c.PingID, r);
    sr.Reply.ID = r.ID;
    c.Replies.Send(platform::json::Marshal(sr.Reply), std::move(sr.H));
}

}  // namespace

void serve(Service& s, manifest::Manifest m, zem::OwnedHandle ch) {
    uint32_t pingID = s.Pings.fetch_add(1, std::memory_order_relaxed) + 1;
    auto c = std::make_shared<Client>(std::move(m), std::move(ch), pingID);
    std::vector<uint8_t> buf(requestBuffer);
    for (;;) {
        // A client that does not read its replies is not served further
        // until it does, nor one with all its requests in flight.
        c->Replies.WaitForRoom();
        InFlight::Ticket mine = c->Working.Take();
        auto got = zem::ReadMsgWait(c->Ch.Get(), buf, {});
        if (!got) {
            // An oversized request was dropped whole; the client goes on.
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;
        }
        auto r = platform::json::Unmarshal<Request>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        if (!r) continue;  // not a request: no reply
        // Past the service's bound the request is refused at once rather
        // than waiting: the clients holding the service's slots must not
        // hold up the others.
        auto ours = s.Requests.TryTake();
        if (!ours) {
            c->Replies.Send(platform::json::Marshal(Reply{.ID = r->ID, .Error = busy}));
            continue;
        }
        {
            std::lock_guard lock(c->Mu);
            ++c->Running;
        }
        auto tickets = std::make_shared<std::pair<InFlight::Ticket, InFlight::Ticket>>(std::move(mine), std::move(*ours));
        platform::Go([&s, c, tickets, r = std::move(*r)] {
            // Named apart from the client's own thread, whose name it took.
            pthread_setname_np(pthread_self(), "request");
            respond(s, *c, r);
            {
                auto done = std::move(*tickets);  // the slots come back before the count below
            }
            std::lock_guard lock(c->Mu);
            if (--c->Running == 0) c->Done.notify_all();
        });
    }
    // Replies still being worked out are written before the channel goes.
    std::unique_lock lock(c->Mu);
    c->Done.wait(lock, [&] { return c->Running == 0; });
    c->Ch.Reset();
}

SocketReply handleSocket(Service& s, const manifest::Manifest& m, const Request& r) {
    if (r.Op != "dns" && r.Op != "dial" && r.Op != "listen") return {};
    SocketReply out{.Handled = true};
    if (!allowed(s, m, "")) {
        out.Reply = failed(notAllowed);
        return out;
    }
    NetworkInterface* i = s.primary();
    if (!i) {
        out.Reply = failed(noInterface);
        return out;
    }
    if (r.Op == "dns") {
        auto answer = i->Stack->ForwardDNS(r.Query);
        out.Reply = answer ? Reply{.Answer = std::move(*answer)} : failed(plain(answer.error()));
        return out;
    }
    Opened o = open(*i->Stack, r, allowanceOf(s, m.Name));
    out.H = std::move(o.Client);
    out.Reply = std::move(o.Reply);
    return out;
}

Reply handle(Service& s, const manifest::Manifest& m, uint32_t pingID, const Request& r) {
    if (r.Op == "settings" || r.Op == "set-settings") return settings(s, m, r);
    bool needsNetwork = r.Op == "ask" || r.Op == "ping" || r.Op == "resolve";
    if (needsNetwork && !allowed(s, m, r.Reason)) return failed(notAllowed);
    if (r.Op == "ask") return Reply{};
    NetworkInterface* i = s.primary();
    if (!i) return Reply{.Error = noInterface, .Info = Info{}};
    if (r.Op == "info") return Reply{.Info = describe(*i)};
    if (r.Op == "ping") return ping(*i->Stack, pingID, r);
    if (r.Op == "resolve") return resolve(*i->Stack, r);
    return failed("unknown request " + r.Op);
}

}  // namespace network::service
