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

struct Scripted {
    Scripted() {
        auto ends = zem::NewChannel().value();
        client = std::make_unique<Conn>(zem::OwnedHandle(ends.first));
        service.Reset(ends.second);
    }
    ~Scripted() {
        service.Reset();
        client.reset();
    }
    platform::Result<Request> request() {
        TRY(zem::Wait(service.Get(), zem::SigReadable, platform::Duration(10s).count()));
        std::vector<uint8_t> buf(65536);
        size_t n = TRY(zem::Read(service.Get(), buf));
        return platform::json::Unmarshal<Request>(std::string_view(reinterpret_cast<char*>(buf.data()), n));
    }
    void reply(const Reply& r) { ASSERT_TRUE(zem::Write(service.Get(), platform::json::Marshal(r))); }

    zem::OwnedHandle service;
    std::unique_ptr<Conn> client;
};

TEST(LookupHost, AnAddressIsItsOwnAnswerWithoutARequest) {
    Scripted s;
    auto r = lookupOn(*s.client, "10.0.2.2");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<inet::IPAddr>{inet::IPAddr(10, 0, 2, 2)});
    auto none = zem::Wait(s.service.Get(), zem::SigReadable, platform::Duration(100ms).count());
    EXPECT_FALSE(none) << "a request went out";
}

TEST(LookupHost, ANameIsOneQueryThroughTheService) {
    using namespace inet::testing;
    struct {
        std::string name;
        uint8_t rcode;
        std::vector<ResourceRecord> answers;
        std::string error;  // the reply's error, when the service fails the query
        std::vector<inet::IPAddr> want;
        const platform::Error* wantErr;
    } cases[] = {
        {"example.test", 0,
         {{pointer(12), 1, 1, 60, {10, 0, 0, 7}}, {pointer(12), 1, 1, 60, {10, 0, 0, 8}}},
         "", {inet::IPAddr(10, 0, 0, 7), inet::IPAddr(10, 0, 0, 8)}, nullptr},
        {"missing.test", 3, {}, "", {}, &inet::ErrNotFound},
        {"only-aaaa.test", 0, {{pointer(12), 28, 1, 60, Bytes(16, 1)}}, "", {}, &inet::ErrNotFound},
        {"offline.test", 0, {}, "no DNS server", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        auto looking = std::async(std::launch::async, [&] { return lookupOn(*s.client, c.name); });
        auto req = s.request();
        ASSERT_TRUE(req) << req.error().Message();
        EXPECT_EQ(req->Op, "dns");
        EXPECT_EQ(inet::questionName(req->Query).value_or(""), c.name);
        if (!c.error.empty()) {
            s.reply({.ID = req->ID, .Error = c.error});
        } else {
            s.reply({.ID = req->ID,
                     .Answer = dnsReply({.id = inet::dnsID(req->Query), .rcode = c.rcode, .question = question(c.name),
                                         .answers = c.answers})});
        }
        auto r = looking.get();
        if (!c.want.empty()) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(*r, c.want);
        } else if (c.wantErr) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(*c.wantErr)) << r.error().Message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), c.error);
        }
    }
}

}  // namespace
}  // namespace network
