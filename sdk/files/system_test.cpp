// System images: what the client sends, and what the service makes of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "host/files/testing/local_service.h"
#include "platform/json.h"
#include "sdk/files/files.h"
#include "sdk/files/testing/proxy.h"

namespace files {
namespace {

using host::files::testing::LocalService;
using testing::Proxy;
using testing::Seen;

// The term i / 256 makes 256-byte blocks differ: byte 0 is 0, byte 256 is 1 and byte 32,768 is
// 128. With i * 7 alone the pattern would repeat every 256 bytes, and pieces stored in the wrong
// order would go unnoticed.
std::vector<uint8_t> image(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return out;
}

// A file that cannot be opened gives an empty result, so the comparison in the test fails and no
// separate check is needed.
std::vector<uint8_t> readHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string t = s.str();
    return {t.begin(), t.end()};
}

// Requests run from conn_ through proxy_ to a local service, connected under the name "apps",
// which may change the partition.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Ok()) << service_.Error();
        proxy_ = std::make_unique<Proxy>(service_.Connect("apps"));
        conn_ = std::make_shared<Conn>(proxy_->Client());
    }

    // The order of these members matters. They are destroyed last to first: conn_ has to let go of
    // the client's end before the proxy's destructor waits for that end to close, and the service
    // outlives both.
    LocalService service_;
    std::unique_ptr<Proxy> proxy_;
    std::shared_ptr<Conn> conn_;
};

TEST_F(SystemTest, AnImageIsSentInPiecesAndStored) {
    // Two full pieces of 32,768 bytes and one byte more, which gives three writes between begin
    // and end.
    auto img = image(65'537);
    ASSERT_TRUE(InstallSystemOn(*conn_, 8, "Zem 8", img));
    // Taken before SystemOn below, whose request would otherwise be counted as a sixth.
    auto seen = proxy_->Requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].Op, OpSystemBegin);
    EXPECT_EQ(seen[0].Offset, 8);
    EXPECT_EQ(seen[0].Count, 65'537u);
    EXPECT_EQ(seen[0].Path, "Zem 8");
    EXPECT_EQ(seen[0].Path2, Sha256Hex(img));
    int64_t offsets[] = {0, 32'768, 65'536};
    size_t sizes[] = {32'768, 32'768, 1};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(seen[1 + i].Op, OpSystemWrite);
        EXPECT_EQ(seen[1 + i].Offset, offsets[i]);
        EXPECT_EQ(seen[1 + i].Data.size(), sizes[i]);
    }
    EXPECT_EQ(seen[4].Op, OpSystemEnd);

    auto info = SystemOn(*conn_);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_TRUE(info->Installed);
    ASSERT_EQ(info->Images.size(), 2u);
    EXPECT_EQ(info->Images[1].Version, 8);
    EXPECT_EQ(info->Images[1].Name, "Zem 8");
    EXPECT_EQ(info->Images[1].State, "ready");
    EXPECT_EQ(readHost(service_.Root() + "/system/images/8.img"), img);
}

TEST_F(SystemTest, AnEmptyImageIsBeginAndEnd) {
    ASSERT_TRUE(InstallSystemOn(*conn_, 2, "empty", {}));
    auto seen = proxy_->Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Count, 0u);
    EXPECT_EQ(seen[0].Path2, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(seen[1].Op, OpSystemEnd);
}

TEST_F(SystemTest, AFailedWriteEndsTheTransfer) {
    int writes = 0;
    // The service accepts the second write; only the reply is altered. Setting byte 0 is enough
    // because the status is little-endian and its other bytes are zero for OK.
    proxy_->SetRewrite([&](const Seen& s, std::vector<uint8_t>& reply) {
        if (s.Op == OpSystemWrite && ++writes == 2) reply[0] = static_cast<uint8_t>(ErrNoSpace);
    });
    // 100,000 bytes would take four writes, so stopping after the second is visible in the count.
    auto s = InstallSystemOn(*conn_, 9, "nine", image(100'000));
    ASSERT_FALSE(s);
    EXPECT_EQ(ErrnoOf(s.error()), ENOSPC);
    auto seen = proxy_->Requests();
    ASSERT_EQ(seen.size(), 3u) << "Begin and two writes, nothing after";
    EXPECT_EQ(seen.back().Op, OpSystemWrite);
}

TEST_F(SystemTest, TheInformationIsReadLeniently) {
    std::string text;
    // Keeps the header the service sent and replaces the JSON behind it. text is captured by
    // reference, so each assignment below takes effect with the next call.
    proxy_->SetRewrite([&](const Seen&, std::vector<uint8_t>& reply) {
        reply.resize(replyHeaderSize);
        reply.insert(reply.end(), text.begin(), text.end());
    });
    // Keys match whatever their case, the unknown "extra" is skipped, and fields that are absent,
    // such as the image's Name, do not make it fail.
    text = R"({"installed":true,"RUNNING":{"version":7,"name":"seven","state":"running"},"keep":2,)"
           R"("images":[{"Version":8,"State":"bad"}],"extra":[1]})";
    auto info = SystemOn(*conn_);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_TRUE(info->Installed);
    EXPECT_EQ(info->Running.Version, 7);
    EXPECT_EQ(info->Running.Name, "seven");
    EXPECT_EQ(info->Keep, 2);
    ASSERT_EQ(info->Images.size(), 1u);
    EXPECT_EQ(info->Images[0].State, "bad");

    text = "not json";
    auto bad = SystemOn(*conn_);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(platform::json::ErrSyntax)) << bad.error().Message();
}

TEST_F(SystemTest, TheServiceChecksWhatArrives) {
    auto img = image(1000);
    std::span<const uint8_t> all(img);
    std::string digest = Sha256Hex(img);
    // A well-formed digest of other bytes: begin accepts it, and the mismatch can only show at the
    // end.
    std::string wrong = Sha256Hex(all.first(999));
    auto begin = [&](std::string_view d, uint32_t length = 1000) {
        return conn_->Call(Request{.Op = OpSystemBegin, .Offset = 3, .Count = length, .Path = "three", .Path2 = d}).Err;
    };
    auto write = [&](int64_t at, std::span<const uint8_t> data) {
        return conn_->Call(Request{.Op = OpSystemWrite, .Offset = at, .Data = data}).Err;
    };
    auto end = [&] { return conn_->Call(Request{.Op = OpSystemEnd}).Err; };
    // Gives 0 for success and -1 for an error that carries no errno, so neither can pass for an
    // expected code.
    auto errnoOf = [](const platform::Status& s) { return s ? 0 : ErrnoOf(s.error()).value_or(-1); };

    EXPECT_EQ(errnoOf(end()), EINVAL) << "no transfer";
    EXPECT_EQ(errnoOf(write(0, all)), EINVAL) << "no transfer";
    EXPECT_EQ(errnoOf(begin("ABC")), EINVAL) << "not a digest";
    EXPECT_EQ(errnoOf(conn_->Call(Request{.Op = OpSystemBegin, .Offset = 0, .Path = "x", .Path2 = digest}).Err), EEXIST)
        << "the running system's version";

    ASSERT_TRUE(begin(wrong));
    ASSERT_TRUE(write(0, all));
    EXPECT_EQ(errnoOf(end()), EINVAL) << "digest differs";

    ASSERT_TRUE(begin(digest));
    // A refused write does not end the transfer: the write at offset 0 that follows is still
    // accepted.
    EXPECT_EQ(errnoOf(write(10, all.first(10))), EINVAL) << "out of order";
    ASSERT_TRUE(write(0, all.first(500)));
    // 500 bytes are stored and 1000 more would make 1500, past the announced 1000.
    EXPECT_EQ(errnoOf(write(500, all)), EINVAL) << "past the announced length";
    // Only 500 of the 1000 bytes have arrived. After this failure a new begin starts from offset 0
    // again.
    EXPECT_EQ(errnoOf(end()), EINVAL) << "short";

    ASSERT_TRUE(begin(digest));
    ASSERT_TRUE(write(0, all.first(500)));
    ASSERT_TRUE(write(500, all.subspan(500)));
    ASSERT_TRUE(end());
    auto info = SystemOn(*conn_);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Images.back().Version, 3);
    EXPECT_EQ(readHost(service_.Root() + "/system/images/3.img"), img);
}

TEST_F(SystemTest, OnlyTheApplicationServiceChangesThePartition) {
    // Connects straight to the service under another name, without the proxy.
    Conn other(service_.Connect("web"));
    EXPECT_TRUE(SystemOn(other)) << "anyone may read";
    for (auto s : {SetSystemKeepOn(other, 2), InstallSystemOn(other, 4, "four", image(10))}) {
        ASSERT_FALSE(s);
        EXPECT_EQ(ErrnoOf(s.error()), EACCES);
    }
}

}  // namespace
}  // namespace files
