// Bodies in gzip's form for tests of the HTTP client and its users (link
// zlib).
#pragma once

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace platform::http::testing {

// `data` compressed at `level` (1 to 9); `windowBits` 31 gives gzip's form, 15
// the zlib form that "deflate" names.
inline std::string Deflate(const std::string& data, int windowBits, int level = 9) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), 0);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `data` gzip-compressed at `level` (1 to 9).
inline std::string Gzip(const std::string& data, int level = 9) { return Deflate(data, 31, level); }

}  // namespace platform::http::testing
