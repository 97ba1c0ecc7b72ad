// The policy's JSON form, both ways.
#include <gtest/gtest.h>

#include "inet/records/policy_json.h"

namespace inet {
namespace {

TEST(PolicyJSON, WritesCompactlyAndLeavesOutEmptyFields) {
    // The JSON is compared as exact text, so the order of keys matters as well as which are left
    // out. An empty action is still written, while empty proto, remote and ports are not.
    struct Case {
        const char* Name;
        Policy policy;
        const char* JSON;
    } cases[] = {
        {"zero policy", {}, "{}"},
        {"off", Policy{.Off = true}, R"({"off":true})"},
        {"everything",
         Policy{.BlockMACs = {{{{2, 0, 0, 0, 0, 9}}, Broadcast}},
                .Rules = {{"out", "deny", "tcp", Prefix{{10, 0, 0, 0}, 8}, {{1, 1024}}}, {"in", "allow"}},
                .DefaultIn = "deny",
                .Sites = {"example.com"}},
         R"({"blockMACs":[{"addr":[2,0,0,0,0,9],"mask":[255,255,255,255,255,255]}],)"
         R"("rules":[{"dir":"out","action":"deny","proto":"tcp","remote":"10.0.0.0/8","ports":[1,1024]},)"
         R"({"dir":"in","action":"allow"}],"defaultIn":"deny","sites":["example.com"]})"},
        {"first port 0 is still written", Policy{.Rules = {{"in", "", "", {}, {{0, 80}}}}},
         R"({"rules":[{"dir":"in","action":"","ports":[0,80]}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::json::Marshal(c.policy), c.JSON) << c.Name;
        // Reading the same text back must give an equal policy, which shows that a field left out
        // returns as its empty value.
        auto back = platform::json::Unmarshal<Policy>(c.JSON);
        ASSERT_TRUE(back) << c.Name << ": " << back.error().Message();
        EXPECT_EQ(*back, c.policy) << c.Name;
    }
}

TEST(PolicyJSON, ReadsKeysInAnyCaseAndRefusesBadValues) {
    // Covers upper and mixed case keys, and an unknown key "x", which is passed over without an
    // error.
    auto p = platform::json::Unmarshal<Policy>(R"({"OFF":true,"Rules":[{"DIR":"in","remote":"192.0.2.0/24"}],"x":1})");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(p->Off);
    ASSERT_EQ(p->Rules.size(), 1u);
    EXPECT_EQ(p->Rules[0].Dir, "in");
    EXPECT_EQ(p->Rules[0].Remote, (Prefix{{192, 0, 2, 0}, 24}));

    // One value of each kind that must fail the whole policy: a prefix without its length, 256 in
    // an address byte, and port 70000, above the 16-bit limit of 65535.
    for (const char* bad : {R"({"rules":[{"remote":"10.0.0.0"}]})", R"({"blockMACs":[{"addr":[1,2,3,4,5,256]}]})",
                            R"({"rules":[{"ports":[1,70000]}]})"}) {
        EXPECT_FALSE(platform::json::Unmarshal<Policy>(bad)) << bad;
    }
}

}  // namespace
}  // namespace inet
