// Name look-ups of the client library through the "dns" op, against a
// scripted service.
#include <gtest/gtest.h>

#include <future>

#include "inet/inet.h"
#include "inet/records/dns_message.h"
#include "inet/testing/dns_frames.h"
#include "platform/json.h"
#include "sdk/network/client.h"
#include "sdk/network/hooks.h"
#include "sdk/zem/channel.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using inet::testing::Bytes;

// Holds both ends of one channel: the Conn under test owns one, and the test plays the service by
// hand on the other.
struct Scripted {
    Scripted() {
        auto ends = zem::NewChannel().value();
        Client = std::make_unique<Conn>(zem::OwnedHandle(ends.first));
        Service.Reset(ends.second);
    }
    ~Scripted() {
        // The service's end closes first, so the Conn is destroyed when its peer is already gone.
        Service.Reset();
        Client.reset();
    }
    platform::Result<network::Request> Request() {
        // The ten-second limit turns a request that never comes into a failed test instead of a
        // hang.
        TRY(zem::Wait(Service.Get(), zem::SigReadable, platform::Duration(10s).count()));
        std::vector<uint8_t> buf(65536);
        size_t n = TRY(zem::Read(Service.Get(), buf));
        return platform::json::Unmarshal<network::Request>(std::string_view(reinterpret_cast<char*>(buf.data()), n));
    }
    void reply(const Reply& r) { ASSERT_TRUE(zem::Write(Service.Get(), platform::json::Marshal(r))); }

    zem::OwnedHandle Service;
    std::unique_ptr<Conn> Client;
};

TEST(LookupHost, AnAddressIsItsOwnAnswerWithoutARequest) {
    Scripted s;
    auto r = LookupOn(*s.Client, "10.0.2.2");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<inet::IPAddr>{inet::IPAddr(10, 0, 2, 2)});
    // Here a failed wait is the good outcome: nothing became readable within 100 ms, so the
    // address was answered locally.
    auto none = zem::Wait(s.Service.Get(), zem::SigReadable, platform::Duration(100ms).count());
    EXPECT_FALSE(none) << "a request went out";
}

TEST(LookupHost, ANameIsOneQueryThroughTheService) {
    using namespace inet::testing;
    // Want and WantErr choose the check: addresses if Want is filled, an error kind if WantErr is
    // set, and otherwise the service's own error text, which must arrive unchanged. The only-aaaa
    // case has an answer record but no IPv4 address, and so expects ErrNotFound.
    struct {
        std::string Name;
        uint8_t Rcode;
        std::vector<ResourceRecord> Answers;
        std::string Error;  // the reply's error, when the service fails the query
        std::vector<inet::IPAddr> Want;
        const platform::Error* WantErr;
    } cases[] = {
        {"example.test", 0,
         {{Pointer(12), 1, 1, 60, {10, 0, 0, 7}}, {Pointer(12), 1, 1, 60, {10, 0, 0, 8}}},
         "", {inet::IPAddr(10, 0, 0, 7), inet::IPAddr(10, 0, 0, 8)}, nullptr},
        {"missing.test", 3, {}, "", {}, &inet::ErrNotFound},
        {"only-aaaa.test", 0, {{Pointer(12), 28, 1, 60, Bytes(16, 1)}}, "", {}, &inet::ErrNotFound},
        {"offline.test", 0, {}, "no DNS server", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Scripted s;
        // LookupOn blocks until its reply arrives, so it runs on another thread while this one
        // reads the request and answers it.
        auto looking = std::async(std::launch::async, [&] { return LookupOn(*s.Client, c.Name); });
        auto req = s.Request();
        ASSERT_TRUE(req) << req.error().Message();
        EXPECT_EQ(req->Op, "dns");
        EXPECT_EQ(inet::questionName(req->Query).value_or(""), c.Name);
        if (!c.Error.empty()) {
            s.reply({.ID = req->ID, .Error = c.Error});
        } else {
            // Two ids are echoed: req->ID pairs the reply with the request on the channel, and the
            // DNS id inside the query is the random one LookupOn checks the answer with.
            s.reply({.ID = req->ID,
                     .Answer = DNSReply({.ID = inet::DNSID(req->Query), .Rcode = c.Rcode, .Question = inet::testing::Question(c.Name),
                                         .Answers = c.Answers})});
        }
        auto r = looking.get();
        if (!c.Want.empty()) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(*r, c.Want);
        } else if (c.WantErr) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(*c.WantErr)) << r.error().Message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), c.Error);
        }
    }
}

}  // namespace
}  // namespace network
