// The JSON form of the network protocol's records, both ways: exact texts for
// empty and full records, and readers that take keys in any case and skip
// keys they do not know. The binary messages of socket channels, as bytes.
#include <gtest/gtest.h>

#include "sdk/network/frames.h"
#include "sdk/network/protocol.h"

namespace network {
namespace {

using platform::json::Marshal;
using platform::json::Unmarshal;

// Writes the record, compares the text, and reads it back to the same record.
template <class T>
void roundTrip(const char* name, const T& v, const std::string& json) {
    // The whole text is compared, so a change in key order or in which fields are left out fails
    // here even if the record would still read back.
    EXPECT_EQ(Marshal(v), json) << name;
    auto back = Unmarshal<T>(json);
    // ASSERT_TRUE leaves only this helper, so after a text that cannot be read the caller goes on
    // with its next case.
    ASSERT_TRUE(back) << name << ": " << back.error().Message();
    // The defaulted operator== compares every field, so fields left out of the text must come back
    // with their default values.
    EXPECT_EQ(*back, v) << name;
}

TEST(ProtocolJSON, Requests) {
    // Apps is filled with "web" first, but std::map orders its keys, so the expected text has
    // "chat" before "web".
    Settings st{.Policy = {.Sites = {"ads.example"}}, .Off = {"wlan0"}, .Apps = {{"web", true}, {"chat", false}}};
    // The id 0 is still written, since only fields marked omitEmpty disappear, and 4294967295 is
    // the largest value a uint32_t id can hold. The four query bytes encode to six base64
    // characters plus two padding signs. Empty settings keep "policy":{} because that field is not
    // marked omitEmpty, while "off" and "apps" vanish.
    struct Case {
        const char* Name;
        Request R;
        const char* JSON;
    } cases[] = {
        {"empty keys left out", {.ID = 0, .Op = "info"}, R"({"id":0,"op":"info"})"},
        {"ping", {.ID = 7, .Op = "ping", .Host = "example.com", .Seq = 3, .Size = 56, .Timeout = 2000000000,
                  .Reason = "checking"},
         R"({"id":7,"op":"ping","host":"example.com","seq":3,"size":56,"timeout":2000000000,"reason":"checking"})"},
        {"dial", {.ID = 4294967295u, .Op = "dial", .Host = "10.0.2.2", .Network = "tcp", .Port = 80},
         R"({"id":4294967295,"op":"dial","host":"10.0.2.2","network":"tcp","port":80})"},
        {"query is padded base64", {.ID = 1, .Op = "dns", .Query = {0xde, 0xad, 0xbe, 0xef}},
         R"({"id":1,"op":"dns","query":"3q2+7w=="})"},
        {"settings with sorted apps and an empty policy",
         {.ID = 2, .Op = "set-settings", .Settings = st},
         R"({"id":2,"op":"set-settings","settings":{"policy":{"sites":["ads.example"]},"off":["wlan0"],)"
         R"("apps":{"chat":false,"web":true}}})"},
        {"empty settings keep their policy",
         {.ID = 3, .Op = "set-settings", .Settings = Settings{}},
         R"({"id":3,"op":"set-settings","settings":{"policy":{}}})"},
    };
    for (const auto& c : cases) roundTrip(c.Name, c.R, c.JSON);
}

TEST(ProtocolJSON, Replies) {
    // An optional is left out only when it holds nothing: Info{} has nothing but default values
    // and is still written as {"up":false}. The three answer bytes fill exactly four base64
    // characters, "AQID", so this case shows the form without padding.
    struct Case {
        const char* Name;
        Reply R;
        const char* JSON;
    } cases[] = {
        {"nothing but the id", {.ID = 9}, R"({"id":9})"},
        {"no interface", {.ID = 1, .Error = "no network interface", .Info = Info{}},
         R"({"id":1,"error":"no network interface","info":{"up":false}})"},
        {"info",
         {.ID = 2,
          .Info = Info{.Up = true, .Name = "eth0", .Kind = "wired", .MAC = "52:54:00:12:34:56", .MTU = 1500,
                       .Addr = "10.0.2.15/24", .Gateway = "10.0.2.2", .DNS = {"10.0.2.3", "1.1.1.1"},
                       .From = "dhcp"}},
         R"({"id":2,"info":{"up":true,"name":"eth0","kind":"wired","mac":"52:54:00:12:34:56","mtu":1500,)"
         R"("addr":"10.0.2.15/24","gateway":"10.0.2.2","dns":["10.0.2.3","1.1.1.1"],"from":"dhcp"}})"},
        {"ping", {.ID = 3, .RTT = 1234567, .Addrs = {"10.0.2.2"}}, R"({"id":3,"rtt":1234567,"addrs":["10.0.2.2"]})"},
        {"socket", {.ID = 4, .Local = "10.0.2.15:49152", .Remote = "10.0.2.2:80"},
         R"({"id":4,"local":"10.0.2.15:49152","remote":"10.0.2.2:80"})"},
        {"dns answer", {.ID = 5, .Answer = {1, 2, 3}}, R"({"id":5,"answer":"AQID"})"},
        {"settings", {.ID = 6, .Settings = Settings{.Apps = {{"web", true}}}},
         R"({"id":6,"settings":{"policy":{},"apps":{"web":true}}})"},
    };
    for (const auto& c : cases) roundTrip(c.Name, c.R, c.JSON);
}

TEST(ProtocolJSON, CompositorMessages) {
    // Signal is not given for either interface, so its default of -1 must appear in the text; the
    // empty Network must not.
    Interface eth{.Name = "eth0", .Kind = "wired", .State = "up", .Addr = "10.0.2.15/24", .Gateway = "10.0.2.2"};
    Interface wlan{.Name = "wlan0", .Kind = "wireless", .State = "configuring"};
    roundTrip("status", ToCompositor{.Status = Status{{eth, wlan}}},
              R"({"status":{"interfaces":[{"name":"eth0","kind":"wired","state":"up","addr":"10.0.2.15/24",)"
              R"("gateway":"10.0.2.2","signal":-1},{"name":"wlan0","kind":"wireless","state":"configuring",)"
              R"("signal":-1}]}})");
    // A Status that is present but empty keeps its list, so the compositor can tell "no
    // interfaces" from a message that carries no status at all.
    roundTrip("no interfaces is an empty list", ToCompositor{.Status = Status{}},
              R"({"status":{"interfaces":[]}})");
    roundTrip("question", ToCompositor{.Ask = Question{.ID = 1, .App = "Web", .Why = "to fetch pages"}},
              R"({"ask":{"id":1,"app":"Web","why":"to fetch pages"}})");
    roundTrip("question without a reason", ToCompositor{.Ask = Question{.ID = 2, .App = "Web"}},
              R"({"ask":{"id":2,"app":"Web"}})");
    // A refusal must be visible on the wire: "allow" is not marked omitEmpty, so false is written
    // out.
    roundTrip("answer", Answer{.ID = 3, .Allow = false}, R"({"id":3,"allow":false})");
    roundTrip("accepted", Accepted{.Local = "10.0.2.15:8080", .Remote = "10.0.2.2:50000"},
              R"({"local":"10.0.2.15:8080","remote":"10.0.2.2:50000"})");
    roundTrip("empty accepted keeps its keys", Accepted{}, R"({"local":"","remote":""})");
}

TEST(ProtocolJSON, ReadersFoldCaseAndSkipUnknownKeys) {
    // The unknown key holds an object with an array inside, so the reader has to skip a whole
    // nested value. The odd letter case also reaches into the nested settings record.
    auto r = Unmarshal<Request>(
        R"({"ID":5,"Op":"resolve","HOST":"example.com","extra":{"deep":[1,2]},"Settings":{"APPS":{"Web":true}}})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ID, 5u);
    EXPECT_EQ(r->Op, "resolve");
    EXPECT_EQ(r->Host, "example.com");
    ASSERT_TRUE(r->Settings);
    EXPECT_EQ(r->Settings->Apps, (std::map<std::string, bool>{{"Web", true}}));  // map keys keep their case

    auto a = Unmarshal<Answer>(R"({"Id":8,"ALLOW":true,"note":"x"})");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(*a, (Answer{8, true}));
}

// Covers broken syntax, wrong value types and numbers out of range. The id 4294967296 is one more
// than a uint32_t holds and must be refused, since cutting it to 32 bits would give the valid id
// 0.
TEST(ProtocolJSON, MalformedRequestsAreErrors) {
    for (const char* bad : {"", "{", "[1]", R"({"id":-1})", R"({"id":4294967296})", R"({"op":5})",
                            R"({"query":"not base64!"})", R"({"settings":{"off":"eth0"}})", "not json"}) {
        EXPECT_FALSE(Unmarshal<Request>(bad)) << bad;
    }
}

using Bytes = std::vector<uint8_t>;

TEST(SocketFrames, DatagramHeaderAndCreditAsBytes) {
    const Bytes payload{'h', 'i'};
    // The header is seven bytes: the frame type, four address bytes and the port with its high
    // byte first, so 8080 is 0x1f, 0x90. The payload follows directly.
    const Bytes datagram{FrameData, 10, 0, 2, 15, 0x1f, 0x90, 'h', 'i'};
    EXPECT_EQ((DatagramHeader{inet::IPAddr(10, 0, 2, 15), 8080}.Message(payload)), datagram);
    auto h = DatagramHeader::Parse(datagram);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Addr, inet::IPAddr(10, 0, 2, 15));
    EXPECT_EQ(h->Port, 8080);
    // Seven bytes are a valid datagram with an empty payload; six, as in "a byte short" below, are
    // refused.
    EXPECT_TRUE(DatagramHeader::Parse(Bytes{FrameData, 10, 0, 2, 15, 0x1f, 0x90}));  // no payload
    struct Refused {
        const char* Name;
        Bytes Message;
    } refused[] = {
        {"empty", {}},
        {"a byte short", {FrameData, 10, 0, 2, 15, 0x1f}},
        {"not data", {FrameEOF, 10, 0, 2, 15, 0x1f, 0x90, 'x'}},
    };
    for (const auto& r : refused) EXPECT_FALSE(DatagramHeader::Parse(r.Message)) << r.Name;

    // Four different bytes make a wrong byte order show: 0x01020304 must come out as 1, 2, 3, 4.
    const auto credit = CreditMessage(0x01020304);
    EXPECT_EQ(Bytes(credit.begin(), credit.end()), (Bytes{FrameCredit, 1, 2, 3, 4}));
    EXPECT_EQ(CreditCount(credit), 0x01020304u);
    // A count needs all four bytes after the type; with three the result is empty, not a smaller
    // number.
    EXPECT_FALSE(CreditCount(Bytes{FrameCredit, 1, 2, 3}));
}

}  // namespace
}  // namespace network
