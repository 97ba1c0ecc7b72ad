/*
 * Packs what a listener must remember about a connection attempt into a 32-bit number, so that it
 * can be checked later without stored state. Make puts the time period, an MSS index and a keyed
 * digest into the cookie; Check takes the first two back out and recomputes the digest over the
 * same connection key and peer sequence number. Both depend on the two random keys drawn at
 * construction, so a cookie must be checked by the object that made it.
 */
#include "inet/syn_cookie.h"

#include <array>
#include <bit>

#include "platform/random.h"

namespace inet {

namespace {

// The MSS values a cookie can carry, in its three bits.
constexpr std::array<int, 8> cookieMSS = {536, 1024, 1220, 1360, 1400, 1440, 1452, 1460};

// Bits of the cookie: the period's low five bits, the MSS index, the digest.
constexpr int periodBits = 5, mssBits = 3, digestBits = 32 - periodBits - mssBits;

uint32_t periodOf(platform::MonoTime now) {
    return uint32_t(now.time_since_epoch() / SynCookies::cookiePeriod);
}

// SipHash-2-4 of four 64-bit words under the key (k0, k1).
uint64_t sipHash(uint64_t k0, uint64_t k1, const std::array<uint64_t, 3>& words) {
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    auto absorb = [&](uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    };
    for (uint64_t w : words) absorb(w);
    // The closing block carries the input length in its top byte: three words give 24.
    absorb(uint64_t(words.size() * 8) << 56);
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

SynCookies::SynCookies() : k0_(platform::RandomU64()), k1_(platform::RandomU64()) {}

uint32_t SynCookies::digest(const TCPKey& key, uint32_t peerISS, uint32_t period, uint32_t mssIndex) const {
    // The fields are packed without overlap, so different inputs give different words; the index
    // is below 8 and fits under the shifted period.
    const std::array<uint64_t, 3> words = {
        uint64_t(key.LocalAddr.Uint32()) << 32 | key.RemoteAddr.Uint32(),
        uint64_t(key.LocalPort) << 48 | uint64_t(key.RemotePort) << 32 | peerISS,
        uint64_t(period) << 8 | mssIndex,
    };
    return uint32_t(sipHash(k0_, k1_, words));
}

uint32_t SynCookies::Make(const TCPKey& key, uint32_t peerISS, int mss, platform::MonoTime now) const {
    uint32_t index = 0;
    // Picks the largest table entry not above mss: 1300 gives index 2, which is 1220. Below 536
    // the index stays 0.
    for (uint32_t i = 0; i < cookieMSS.size(); i++)
        if (cookieMSS[i] <= mss) index = i;
    const uint32_t period = periodOf(now);
    // The digest covers the MSS index too, so that a peer cannot raise it.
    const uint32_t mark = (period & ((1u << periodBits) - 1)) << (mssBits + digestBits) | index << digestBits;
    return mark | (digest(key, peerISS, period, index) & ((1u << digestBits) - 1));
}

std::optional<int> SynCookies::Check(const TCPKey& key, uint32_t peerISS, uint32_t cookie,
                                     platform::MonoTime now) const {
    const uint32_t low = cookie >> (mssBits + digestBits);
    const uint32_t index = (cookie >> digestBits) & ((1u << mssBits) - 1);
    const uint32_t current = periodOf(now);
    // The previous period is accepted too, so a cookie made just before a boundary still passes.
    // The five low bits repeat every 32 periods, but the digest covers the full period number, so
    // an older cookie with equal low bits does not match by those alone.
    for (uint32_t period : {current, current - 1}) {
        if ((period & ((1u << periodBits) - 1)) != low) continue;
        if ((digest(key, peerISS, period, index) & ((1u << digestBits) - 1)) == (cookie & ((1u << digestBits) - 1)))
            return cookieMSS[index];
    }
    return std::nullopt;
}

}  // namespace inet
