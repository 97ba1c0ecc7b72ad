// The client and the file layer against the real file service of this
// machine, over channels, with a proxy in between that records every request
// and can change replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "host/files/testing/local_service.h"
#include "platform/encoding.h"
#include "sdk/files/files.h"
#include "sdk/files/testing/proxy.h"

namespace files {
namespace {

using host::files::testing::LocalService;
using testing::Proxy;
using testing::Seen;

// Bytes that differ from chunk to chunk, so that swapped or repeated chunks show up in a
// comparison. i * 31 alone repeats after 256 bytes, and a chunk of 32'768 is a multiple of that; i
// / 251 breaks the repeat. With seed 1, byte 0 is 1 and byte 32'768 is 0 + 1 + 130 = 131.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
    return out;
}

// Puts a file on the host directly, past the client and the service. A failure goes unreported:
// ofstream makes no folders, so with a missing parent the file is just not there.
void writeHost(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> readHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string t = s.str();
    return {t.begin(), t.end()};
}

std::vector<uint8_t> encode(const Reply& r) {
    std::vector<uint8_t> out;
    (void)MarshalReplyInto(r, out);
    return out;
}

// The error of a result, or none.
template <class T>
platform::Status errorOf(const platform::Result<T>& r) {
    if (r) return platform::Ok();
    return platform::Fail(r.error());
}

std::vector<Seen> only(const std::vector<Seen>& all, uint32_t op) {
    std::vector<Seen> out;
    for (const Seen& s : all) {
        if (s.Op == op) out.push_back(s);
    }
    return out;
}

// Each test gets its own chain: layer_ sends through conn_ to proxy_, which passes on to service_.
// Files are looked at from both ends, through layer_ and, with host(), on the machine.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Ok()) << service_.Error();
        proxy_ = std::make_unique<Proxy>(service_.Connect("apps"));
        conn_ = std::make_shared<Conn>(proxy_->Client());
        auto user = MountOn(layer_, conn_);
        ASSERT_TRUE(user) << user.error().Message();
        ASSERT_EQ(*user, "ann");
        // Mounting has already sent requests; dropping them leaves the tests only their own to
        // count.
        proxy_->ClearRequests();
    }

    std::string host(const std::string& name) { return service_.DataOf("apps") + "/" + name; }

    // A failed open marks the test as failed but does not stop it, so the caller has to ASSERT
    // that the result is not null before using it.
    std::unique_ptr<File> open(std::string_view path, int flags) {
        auto f = layer_.Open(path, flags);
        EXPECT_TRUE(f) << path << ": " << f.error().Message();
        return f ? std::move(*f) : nullptr;
    }

    // Destroyed in reverse: files and the layer first, then the connection,
    // which closes the proxy's client end, then the proxy and the service.
    LocalService service_{host::files::ServiceOptions{.Answer = host::files::Policy::Allow}};
    std::unique_ptr<Proxy> proxy_;
    std::shared_ptr<Conn> conn_;
    Layer layer_;
};

TEST_F(ClientTest, ReadsInChunksAtConsecutiveOffsets) {
    constexpr int64_t o = 5;
    // Ten bytes remain after the range read, so the last reply is as long as asked and the read
    // ends because the buffer is full, not because the file ended.
    auto content = pattern(100'000 + o + 10);
    writeHost(host("big"), content);
    auto f = open("/data/big", O_RDONLY);
    ASSERT_TRUE(f);
    proxy_->ClearRequests();

    std::vector<uint8_t> buf(100'000);
    Transfer t = f->Pread(buf, o);
    ASSERT_TRUE(t.Err) << t.Err.error().Message();
    EXPECT_EQ(t.Bytes, buf.size());
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin() + o));
    auto reads = only(proxy_->Requests(), OpRead);
    ASSERT_EQ(reads.size(), 4u);
    // 100'000 bytes are three chunks of 32'768, together 98'304, and a rest of 1'696.
    int64_t wantOffsets[] = {o, o + 32'768, o + 65'536, o + 98'304};
    uint32_t wantCounts[] = {32'768, 32'768, 32'768, 1'696};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(reads[i].Offset, wantOffsets[i]) << i;
        EXPECT_EQ(reads[i].Count, wantCounts[i]) << i;
    }
}

TEST_F(ClientTest, AShortReplyIsTheEndOfTheFile) {
    auto content = pattern(40'000);
    writeHost(host("mid"), content);
    writeHost(host("ten"), pattern(10));
    auto mid = open("/data/mid", O_RDONLY);
    auto ten = open("/data/ten", O_RDONLY);
    ASSERT_TRUE(mid && ten);
    proxy_->ClearRequests();

    std::vector<uint8_t> buf(100'000);
    Transfer t = mid->Pread(buf, 0);
    EXPECT_TRUE(t.Err);
    EXPECT_EQ(t.Bytes, 40'000u);
    // The second request gets the remaining 7'232 bytes. That is already short of a chunk, so no
    // third request is needed to find the end.
    EXPECT_EQ(only(proxy_->Requests(), OpRead).size(), 2u) << "stops after the short reply";

    std::vector<uint8_t> small(4096);
    // The ten-byte file read from its start, its middle, its end and past it: from offset 4, 10 -
    // 4 = 6 bytes are left. Pread calls all of these a success; ReadAt gives the same counts with
    // ErrEOF, as the 4096 bytes asked for are not there.
    struct Case {
        int64_t Offset;
        size_t Want;
    } cases[] = {{0, 10}, {4, 6}, {10, 0}, {11, 0}};
    for (const Case& c : cases) {
        Transfer r = ten->Pread(small, c.Offset);
        EXPECT_TRUE(r.Err) << c.Offset;
        EXPECT_EQ(r.Bytes, c.Want) << c.Offset;
        Transfer at = ten->ReadAt(small, c.Offset);
        ASSERT_FALSE(at.Err) << "the layer reports the end to its callers";
        EXPECT_TRUE(at.Err.error().Is(platform::ErrEOF));
        EXPECT_EQ(at.Bytes, c.Want);
    }
    Transfer negative = ten->Pread(small, -1);
    ASSERT_FALSE(negative.Err);
    EXPECT_EQ(ErrnoOf(negative.Err.error()), EINVAL);
}

TEST_F(ClientTest, WritesInChunksAndNothingForNoBytes) {
    auto f = open("/data/w", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f);
    proxy_->ClearRequests();
    Transfer none = f->Pwrite({}, 0);
    EXPECT_TRUE(none.Err);
    EXPECT_EQ(none.Bytes, 0u);
    EXPECT_TRUE(proxy_->Requests().empty());

    auto data = pattern(100'000, 7);
    // Starting at 7 shows that the offset is carried through the chunks: 7, 32'775, 65'543 and
    // 98'311.
    Transfer t = f->Pwrite(data, 7);
    ASSERT_TRUE(t.Err) << t.Err.error().Message();
    EXPECT_EQ(t.Bytes, data.size());
    auto writes = only(proxy_->Requests(), OpWrite);
    ASSERT_EQ(writes.size(), 4u);
    size_t sizes[] = {32'768, 32'768, 32'768, 1'696};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(writes[i].Offset, 7 + static_cast<int64_t>(i) * 32'768) << i;
        EXPECT_EQ(writes[i].Data.size(), sizes[i]) << i;
    }
    ASSERT_TRUE(f->Close());
    auto onHost = readHost(host("w"));
    ASSERT_EQ(onHost.size(), 100'007u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), onHost.begin() + 7));
}

// What counts as written is what the reply says, not what was sent. The first request carries
// 32'768 bytes but is answered with 100, so the next starts at byte 100 and takes a full chunk
// again, up to 32'868; the last carries 40'000 - 32'868 = 7'132.
TEST_F(ClientTest, AShortWriteCountMovesTheNextRequest) {
    auto f = open("/data/short", O_WRONLY | O_CREAT);
    ASSERT_TRUE(f);
    bool first = true;
    proxy_->SetRewrite([&](const Seen& s, std::vector<uint8_t>& reply) {
        if (s.Op != OpWrite || !first) return;
        first = false;
        reply = encode(Reply{.Count = 100});
    });
    proxy_->ClearRequests();
    auto data = pattern(40'000, 3);
    Transfer t = f->Pwrite(data, 0);
    ASSERT_TRUE(t.Err);
    EXPECT_EQ(t.Bytes, data.size());
    auto writes = only(proxy_->Requests(), OpWrite);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].Offset, 100);
    EXPECT_EQ(writes[1].Data.size(), 32'768u);
    EXPECT_EQ(writes[1].Data[0], data[100]);
    EXPECT_EQ(writes[2].Offset, 32'868);
    EXPECT_EQ(writes[2].Data.size(), 7'132u);
    EXPECT_EQ(readHost(host("short")), data);
}

// Neither count lets the write go on: 0 would repeat the same request for ever, and 40'000 is more
// than the 100 bytes sent and would move past the end of the data. Both have to end it after one
// request, with nothing counted as written.
TEST_F(ClientTest, AServiceThatMakesNoProgressEndsTheWrite) {
    auto f = open("/data/stuck", O_WRONLY | O_CREAT);
    ASSERT_TRUE(f);
    for (uint32_t count : {0u, 40'000u}) {
        proxy_->SetRewrite([count](const Seen& s, std::vector<uint8_t>& reply) {
            if (s.Op == OpWrite) reply = encode(Reply{.Count = count});
        });
        proxy_->ClearRequests();
        Transfer t = f->Pwrite(pattern(100), 0);
        ASSERT_FALSE(t.Err) << count;
        EXPECT_EQ(ErrnoOf(t.Err.error()), EIO) << count;
        EXPECT_EQ(t.Bytes, 0u) << count;
        EXPECT_EQ(proxy_->Requests().size(), 1u) << count;
    }
}

TEST_F(ClientTest, OpenSendsOnlyTheFlagBitsOfTheProtocol) {
    writeHost(host("exists"), pattern(3));
    // O_APPEND does not reach the service: O_RDWR | O_APPEND arrives as FlagWrite alone.
    struct Case {
        int Flags;
        uint32_t Sent;
    } cases[] = {
        {O_RDONLY, 0},
        {O_WRONLY | O_CREAT | O_TRUNC, 13},
        {O_RDWR | O_APPEND, FlagWrite},
    };
    for (const Case& c : cases) {
        proxy_->ClearRequests();
        auto f = layer_.Open("/data/exists", c.Flags, 0755);
        ASSERT_TRUE(f) << c.Flags;
        auto opens = only(proxy_->Requests(), OpOpen);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].Flags, c.Sent) << c.Flags;
        EXPECT_EQ(opens[0].Path, "data/exists");
    }
    auto excl = layer_.Open("/data/exists", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_FALSE(excl);
    EXPECT_TRUE(IsExist(excl.error()));

    // Read-only opens never empty a file, whatever else they ask for.
    writeHost(host("kept"), pattern(9));
    // Built by hand and sent past the layer, to give the service FlagTruncate without FlagWrite.
    auto readOnly = conn_->Call(Request{.Op = OpOpen, .Flags = FlagTruncate, .Path = "data/kept"});
    ASSERT_TRUE(readOnly.Err);
    EXPECT_EQ(readHost(host("kept")).size(), 9u);
}

// Makes all the calls first, then compares what reached the service, in order. Paths arrive
// cleaned and without the leading slash: /data and /data/./ both become data/., and /data/d/
// becomes data/d.
TEST_F(ClientTest, PathsSentForMountPointsAndRenames) {
    writeHost(host("a"), pattern(4));
    auto st = layer_.Stat("/data");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_mode, 040755u);
    auto fileSt = layer_.Stat("/data/a");
    ASSERT_TRUE(fileSt);
    EXPECT_EQ(fileSt->st_mode, 0100644u);
    EXPECT_EQ(fileSt->st_size, 4);
    ASSERT_TRUE(layer_.Rename("/data/a", "/data/b"));
    ASSERT_TRUE(layer_.Mkdir("/data/d/"));
    auto names = layer_.ReadDir("/data/./");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "d"}));
    // Remove takes no hint whether the name is a file or a folder. The layer asks for a file first
    // and then again with FlagDir, so this one call accounts for the last two requests.
    ASSERT_TRUE(layer_.Remove("/data/d"));
    ASSERT_TRUE(layer_.Stat("/library/.."));  // the host's "/", not the service

    auto seen = proxy_->Requests();
    ASSERT_EQ(seen.size(), 7u);
    struct Want {
        uint32_t Op;
        std::string Path, Path2;
        uint32_t Flags;
    } want[] = {
        {OpStat, "data/.", "", 0},  {OpStat, "data/a", "", 0},    {OpRename, "data/a", "data/b", 0},
        {OpMkdir, "data/d", "", 0}, {OpReadDir, "data/.", "", 0}, {OpRemove, "data/d", "", 0},
        {OpRemove, "data/d", "", FlagDir},
    };
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].Op, want[i].Op) << i;
        EXPECT_EQ(seen[i].Path, want[i].Path) << i;
        EXPECT_EQ(seen[i].Path2, want[i].Path2) << i;
        EXPECT_EQ(seen[i].Flags, want[i].Flags) << i;
    }
}

TEST_F(ClientTest, ServiceStatusesBecomePosixErrors) {
    ASSERT_TRUE(layer_.Mkdir("/data/full"));
    writeHost(host("full/x"), pattern(1));
    writeHost(host("file"), pattern(1));
    // The rename fails although both mounts share one connection. The documents folder gives
    // EACCES because this test has sent no OpRequest for it.
    struct Case {
        const char* What;
        std::function<platform::Status()> Op;
        int Err;
    } cases[] = {
        {"missing", [&] { return errorOf(layer_.Stat("/data/none")); }, ENOENT},
        {"exists", [&] { return layer_.Mkdir("/data/full"); }, EEXIST},
        {"not empty", [&] { return layer_.Remove("/data/full"); }, ENOTEMPTY},
        {"is a dir", [&] { return errorOf(layer_.Open("/data/full", O_WRONLY)); }, EISDIR},
        {"not a dir", [&] { return errorOf(layer_.ReadDir("/data/file")); }, ENOTDIR},
        {"no permission yet", [&] { return errorOf(layer_.Stat("/home/ann/documents")); }, EACCES},
        {"across mounts", [&] { return layer_.Rename("/data/file", "/library/file"); }, EXDEV},
    };
    for (const Case& c : cases) {
        auto s = c.Op();
        ASSERT_FALSE(s) << c.What;
        EXPECT_EQ(ErrnoOf(s.error()), c.Err) << c.What << ": " << s.error().Message();
    }
    EXPECT_TRUE(IsNotExist(layer_.ReadFile("/data/none").error()));
}

TEST_F(ClientTest, InjectedStatusesFollowTheTable) {
    struct Case {
        uint32_t Status;
        int Err;
    } cases[] = {{ErrIO, EIO}, {11, EIO}, {ErrBadHandle, EBADF}, {ErrPermission, EACCES}, {ErrNoSpace, ENOSPC}};
    for (const Case& c : cases) {
        // Replaces the reply to whatever is sent, so the real outcome of the Mkdir does not
        // matter, even if /data/x exists from an earlier case.
        proxy_->SetRewrite(
            [&](const Seen&, std::vector<uint8_t>& reply) { reply = encode(Reply{.Status = c.Status}); });
        auto s = layer_.Mkdir("/data/x");
        ASSERT_FALSE(s);
        EXPECT_EQ(ErrnoOf(s.error()), c.Err) << c.Status;
    }
}

// A bad reply costs only its own call. Conn sets broken_ when a reply may still be waiting on the
// channel; here the first two are read whole and fail in decoding, and the one over maxReply is
// dropped with ErrBufferTooSmall, so requests and replies stay in step.
TEST_F(ClientTest, MalformedRepliesAreEIOAndTheNextCallStillWorks) {
    writeHost(host("f"), pattern(5));
    std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(32, 0),
        [] {
            auto r = encode(Reply{});
            r[29] = 3;  // promises three entries, none follow
            return r;
        }(),
        std::vector<uint8_t>(maxReply + 1, 0),  // longer than the reply buffer
    };
    for (const auto& reply : bad) {
        proxy_->SetRewrite([&](const Seen&, std::vector<uint8_t>& r) { r = reply; });
        auto st = layer_.Stat("/data/f");
        ASSERT_FALSE(st) << reply.size();
        EXPECT_EQ(ErrnoOf(st.error()), EIO) << reply.size();
        proxy_->SetRewrite({});
        auto again = layer_.Stat("/data/f");
        ASSERT_TRUE(again) << "the reply that failed was the one taken off the channel";
        EXPECT_EQ(again->st_size, 5);
    }
}

// The file is opened while the service still answers, so that an open file is covered as well as
// calls by path. Once reading a reply fails for a reason other than its size, Conn stays broken_
// and later calls give EIO without sending anything.
TEST_F(ClientTest, AServiceThatWentAwayGivesEIOForEverything) {
    auto f = open("/data/gone", O_RDWR | O_CREAT);
    ASSERT_TRUE(f);
    proxy_->SetRewrite([](const Seen&, std::vector<uint8_t>& r) { r.clear(); });
    auto st = layer_.Stat("/data");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrnoOf(st.error()), EIO);
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(ErrnoOf(f->Pread(buf, 0).Err.error()), EIO);
    EXPECT_EQ(ErrnoOf(layer_.Mkdir("/data/x").error()), EIO);
}

// The name becomes part of the mount paths, so it is checked before anything is mounted. Digits, -
// and _ are accepted after a lower-case first letter; a capital or a digit at the start, a dot, an
// empty name and 33 letters are refused.
TEST_F(ClientTest, MountChecksTheUserName) {
    struct Case {
        std::string Name;
        bool Ok;
    } cases[] = {{"a", true},      {"ann-1", true},  {"b_2", true},       {"", false},
                 {"Ann", false},   {"1ann", false},  {"ann.b", false},    {std::string(33, 'a'), false}};
    for (const Case& c : cases) {
        // Each case needs its own proxy and layer, as the fixture's are already mounted for ann.
        Proxy proxy(service_.Connect("apps"), {}, [&](const Seen& s, std::vector<uint8_t>& reply) {
            if (s.Op == OpWhoAmI) {
                // Keeps the header of the real reply and puts the name in place of the data behind
                // it.
                reply.resize(replyHeaderSize);
                reply.insert(reply.end(), c.Name.begin(), c.Name.end());
            }
        });
        Layer layer;
        auto user = MountOn(layer, std::make_shared<Conn>(proxy.Client()));
        if (!c.Ok) {
            ASSERT_FALSE(user) << c.Name;
            EXPECT_EQ(ErrnoOf(user.error()), EINVAL) << c.Name;
            EXPECT_TRUE(layer.Mounts().Points().empty()) << "nothing is mounted";
            continue;
        }
        ASSERT_TRUE(user) << c.Name;
        std::string home = "/home/" + c.Name;
        EXPECT_EQ(layer.Mounts().Points(),
                  (std::vector<std::string>{"/data", home + "/documents", home + "/downloads", home + "/pictures",
                                            home + "/music", home + "/video", "/library", "/disks"}));
    }
}

TEST_F(ClientTest, WholeFilesThroughTheLayer) {
    auto data = pattern(100'000, 9);
    ASSERT_TRUE(layer_.MkdirAll("/data/apps/web/3"));
    ASSERT_TRUE(layer_.MkdirAll("/data/apps/web/3")) << "existing folders are fine";
    ASSERT_TRUE(layer_.WriteFile("/data/apps/web/3/pkg", data));
    auto back = layer_.ReadFile("/data/apps/web/../web/3/pkg");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), data);

    auto empty = layer_.ReadFile("/data/apps/web/3/none");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(IsNotExist(empty.error()));
    ASSERT_TRUE(layer_.WriteFile("/data/empty", {}));
    // The fallback tells an empty file from a failed read, which would give "x".
    EXPECT_EQ(layer_.ReadFile("/data/empty").value_or("x"), "");

    std::string settings = R"({"answers":{}})";
    // Longer than the 14 bytes that replace it, so a tail left from the old content would show up
    // in the comparison.
    ASSERT_TRUE(layer_.WriteFile("/data/settings.json", pattern(50)));
    ASSERT_TRUE(layer_.ReplaceFile("/data/settings.json", platform::Bytes(settings)));
    EXPECT_EQ(layer_.ReadFile("/data/settings.json").value_or(""), settings);
    auto names = layer_.ReadDir("/data");
    ASSERT_TRUE(names);
    EXPECT_EQ(std::count(names->begin(), names->end(), "settings.json.new"), 0);
    struct stat st;
    ASSERT_EQ(::stat(host("settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The length is given because the literal alone would end at the NUL and name /data/a. Such a
    // path has to be refused, since a C string call would cut it at the same place.
    auto nul = layer_.Stat(std::string_view("/data/a\0b", 9));
    ASSERT_FALSE(nul);
    EXPECT_EQ(ErrnoOf(nul.error()), EINVAL);
}

TEST_F(ClientTest, MkdirAllStartsBelowTheDeepestFolderThere) {
    // Asks for access to documents, which the service grants because of Policy::Allow in the
    // fixture. Without it, calls on that folder fail with EACCES.
    ASSERT_TRUE(conn_->Call(Request{.Op = OpRequest, .Path = "documents", .Path2 = "a test"}).Err);
    proxy_->ClearRequests();
    ASSERT_TRUE(layer_.MkdirAll("/home/ann/documents/a/b"));
    auto seen = proxy_->Requests();
    ASSERT_FALSE(seen.empty());
    // The mount point is /home/ann/documents, so a request about a folder above it would mean that
    // MkdirAll had started too high.
    for (const Seen& s : seen) EXPECT_TRUE(s.Path.starts_with("documents/")) << s.Path;
    auto st = layer_.Stat("/home/ann/documents/a/b");
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    writeHost(host("plain"), pattern(1));
    auto onFile = layer_.MkdirAll("/data/plain/x");
    ASSERT_FALSE(onFile);
    EXPECT_EQ(ErrnoOf(onFile.error()), ENOTDIR);
}

// Each task has its own file, seed and length, so a reply given to the wrong request would show up
// as another task's bytes or count. 70'000 bytes are three chunks, which leaves room for the
// tasks' requests to interleave.
TEST_F(ClientTest, TasksShareTheOneConnection) {
    constexpr int tasks = 4;
    std::vector<std::thread> threads;
    // Not vector<bool>, which packs its elements into shared bytes: setting them from several
    // threads would be a data race.
    std::vector<char> ok(tasks, 0);
    for (int i = 0; i < tasks; i++) {
        threads.emplace_back([&, i] {
            std::string path = "/data/t" + std::to_string(i);
            auto data = pattern(70'000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
            for (int round = 0; round < 5; round++) {
                if (!layer_.WriteFile(path, data)) return;
                auto back = layer_.ReadFile(path);
                if (!back || std::vector<uint8_t>(back->begin(), back->end()) != data) return;
            }
            ok[static_cast<size_t>(i)] = 1;
        });
    }
    // The tasks have to end before ok is read and before the locals they refer to go away.
    for (auto& t : threads) t.join();
    for (int i = 0; i < tasks; i++) EXPECT_TRUE(ok[static_cast<size_t>(i)]) << i;
}

}  // namespace
}  // namespace files
