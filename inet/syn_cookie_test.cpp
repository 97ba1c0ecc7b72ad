// SYN cookies: a cookie is taken back only for the connection and peer
// sequence number it was made for, within its time, and carries the MSS.
#include <gtest/gtest.h>

#include "inet/syn_cookie.h"

namespace inet {
namespace {

using namespace std::chrono_literals;

// One cookie is made, then offered back with the time, the key, the peer sequence number or the
// cookie itself altered, so a wrong acceptance points to the input that was ignored.
TEST(SynCookies, TakenBackOnlyForWhatTheyWereMadeFor) {
    const SynCookies cookies(0x0123456789abcdefull, 0xfedcba9876543210ull);
    const TCPKey key{IPAddr(10, 0, 0, 2), 80, IPAddr(192, 0, 2, 7), 40000};
    const uint32_t peerISS = 0xfffffff0;
    // Five seconds into a period, so shifts by whole periods land at the same place in a
    // neighbouring one; starting 1000 periods in keeps the case before it well above time zero.
    const platform::MonoTime made = platform::MonoTime{} + 1000 * SynCookies::cookiePeriod + 5s;
    const uint32_t cookie = cookies.Make(key, peerISS, 1460, made);

    // Rows are filled by position. An `mss` of nullopt means the cookie must be refused; the last
    // two rows flip bit 0 and bit 24 of the cookie.
    struct Case {
        const char* Name;
        TCPKey key;
        uint32_t PeerISS, Cookie;
        platform::MonoTime At;
        std::optional<int> mss;
    } cases[] = {
        {"at once", key, peerISS, cookie, made, 1460},
        {"in the next period", key, peerISS, cookie, made + SynCookies::cookiePeriod, 1460},
        {"two periods later", key, peerISS, cookie, made + 2 * SynCookies::cookiePeriod, std::nullopt},
        {"before it was made", key, peerISS, cookie, made - SynCookies::cookiePeriod, std::nullopt},
        {"another peer port", TCPKey{key.LocalAddr, 80, key.RemoteAddr, 40001}, peerISS, cookie, made, std::nullopt},
        {"another peer address", TCPKey{key.LocalAddr, 80, IPAddr(192, 0, 2, 8), 40000}, peerISS, cookie, made,
         std::nullopt},
        {"another local port", TCPKey{key.LocalAddr, 81, key.RemoteAddr, 40000}, peerISS, cookie, made, std::nullopt},
        {"another peer sequence number", key, peerISS + 1, cookie, made, std::nullopt},
        {"one bit of the digest changed", key, peerISS, cookie ^ 1, made, std::nullopt},
        {"a larger MSS claimed", key, peerISS, cookie ^ (1u << 24), made, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cookies.Check(c.key, c.PeerISS, c.Cookie, c.At), c.mss) << c.Name;

    // Another key makes other cookies.
    EXPECT_FALSE(SynCookies(1, 2).Check(key, peerISS, cookie, made));
}

// Key, peer sequence number and time are the same in Make and Check, so only the MSS varies.
TEST(SynCookies, CarryTheMSSRoundedDown) {
    const SynCookies cookies(7, 11);
    const TCPKey key{IPAddr(10, 0, 0, 2), 80, IPAddr(192, 0, 2, 7), 40000};
    const platform::MonoTime now = platform::MonoTime{} + 77s;
    struct Case {
        // A value between two steps takes the lower: 1459 gives 1452 and 1300 gives 1220, while
        // 9000 stops at 1460.
        int mss, Carried;
    } cases[] = {{1460, 1460}, {9000, 1460}, {1459, 1452}, {1400, 1400}, {1300, 1220}, {600, 536}, {536, 536}};
    for (const auto& c : cases) {
        uint32_t cookie = cookies.Make(key, 1, c.mss, now);
        // An empty optional equals no int, so a refused cookie fails here too.
        EXPECT_EQ(cookies.Check(key, 1, cookie, now), c.Carried) << c.mss;
    }
}

}  // namespace
}  // namespace inet
