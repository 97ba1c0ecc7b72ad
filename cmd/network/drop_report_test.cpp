// Packets the stack drops on input are told on the log when their count
// grows, at most once a minute.
#include "cmd/network/drop_report.h"

#include <gtest/gtest.h>

namespace network::service {
namespace {

using namespace std::chrono_literals;

TEST(DropReportTest, ToldWhenTheCountGrowsAtMostOnceAMinute) {
    const platform::MonoTime t0 = platform::MonoTime(std::chrono::hours(1000));
    DropReport r("eth0");
    EXPECT_FALSE(r.Note(0, t0)) << "nothing dropped";
    auto first = r.Note(1, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "network: eth0: 1 packets dropped: too many neighbours were being resolved at once\n");
    EXPECT_FALSE(r.Note(500, t0 + 59s));
    auto later = r.Note(700, t0 + 60s);
    ASSERT_TRUE(later);
    EXPECT_NE(later->find(" 700 packets"), std::string::npos) << *later;
    EXPECT_FALSE(r.Note(700, t0 + 10min)) << "no new drops";
    EXPECT_TRUE(r.Note(701, t0 + 10min));
}

}  // namespace
}  // namespace network::service
