// The wire format, the status table, user names, path cleaning and the mount
// table, without a service.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sdk/files/client.h"
#include "sdk/files/mount_table.h"
#include "sdk/files/posix_error.h"
#include "sdk/files/protocol.h"
#include "sdk/files/users.h"

namespace files {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// The result borrows the characters, so the string must outlive whatever holds the span.
std::span<const uint8_t> span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The message is spelled out by hand because a round trip alone would still pass if Marshal and
// UnmarshalRequest changed the field order or a width together.
TEST(Marshal, LaysOutTheHeaderLittleEndianThenPathsThenData) {
    Request req{.Op = OpWrite,
                .Handle = 0x01020304,
                .Flags = FlagCreate | FlagWrite,
                .Offset = -2,
                .Count = 0x0a0b0c0d,
                .Path = "ab",
                .Path2 = "c",
                .Data = span("xyz")};
    auto msg = Marshal(req);
    ASSERT_TRUE(msg);
    // The header takes 28 bytes: Op, Handle and Flags with 4 each, Offset with 8, Count with 4 and
    // the two path lengths with 2 each. Flags is 9 for FlagCreate | FlagWrite, and Offset -2 is in
    // two's complement, low byte 0xfe first. The paths have no terminators, so the lengths 2 and 1
    // are what separates "ab" from "c". Data has no length field and runs to the end of the
    // message; Count need not match it.
    std::vector<uint8_t> want = bytes({4, 0, 0, 0,  4, 3, 2, 1,  9, 0, 0, 0,
                                       0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0x0d, 0x0c, 0x0b, 0x0a,  2, 0,  1, 0,
                                       'a', 'b', 'c', 'x', 'y', 'z'});
    EXPECT_EQ(*msg, want);

    auto back = UnmarshalRequest(*msg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Op, OpWrite);
    EXPECT_EQ(back->Handle, 0x01020304u);
    EXPECT_EQ(back->Offset, -2);
    EXPECT_EQ(back->Path, "ab");
    EXPECT_EQ(back->Path2, "c");
    EXPECT_EQ(std::string(back->Data.begin(), back->Data.end()), "xyz");
}

// Exactly maxPath bytes must pass and one more must fail. Path and Path2 are tried separately,
// since each has its own length field and a check on Path alone would let the rename through.
TEST(Marshal, RefusesAPathItsLengthFieldCannotHold) {
    std::string longest(maxPath, 'a'), tooLong(maxPath + 1, 'a');
    EXPECT_TRUE(Marshal(Request{.Op = OpStat, .Path = longest}));
    Request cases[] = {Request{.Op = OpStat, .Path = tooLong}, Request{.Op = OpRename, .Path = "a", .Path2 = tooLong}};
    for (const Request& req : cases) {
        auto msg = Marshal(req);
        ASSERT_FALSE(msg);
        EXPECT_TRUE(msg.error().Is(Errno(ENAMETOOLONG)));
    }
}

TEST(UnmarshalRequest, RefusesShortHeadersAndPathsPastTheEnd) {
    auto msg = Marshal(Request{.Op = OpStat, .Path = "data/x"});
    ASSERT_TRUE(msg);
    // One byte less than a full header, so the length fields cannot be read whole.
    std::vector<uint8_t> shortHeader(msg->begin(), msg->begin() + requestHeaderSize - 1);
    // The header is complete and promises the 6 bytes of data/x, but only 5 are left.
    std::vector<uint8_t> cutPath(msg->begin(), msg->end() - 1);
    for (const auto& bad : {shortHeader, cutPath}) {
        auto r = UnmarshalRequest(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrMalformed));
    }
}

// Builds a reply by hand, so that a test can state an entry count that does not match what
// follows. Just the low byte of each little-endian field is set, so both arguments must stay below
// 256; the rest of the header is zero.
std::vector<uint8_t> replyHeader(uint32_t status, uint32_t entries) {
    std::vector<uint8_t> msg(replyHeaderSize, 0);
    msg[0] = static_cast<uint8_t>(status);
    msg[29] = static_cast<uint8_t>(entries);
    return msg;
}

TEST(UnmarshalReply, DecodesEveryField) {
    Reply r{.Status = ErrExist, .Handle = 7, .Count = 9, .Info = {.Size = 1 << 20, .MTime = -5, .Dir = true}};
    // 255 bytes is the longest name that a one-byte length can state, and the empty name is an
    // entry made of its flag and length alone.
    r.Entries = {{"a", true}, {std::string(255, 'n'), false}, {"", false}};
    std::string data = "rest";
    r.Data = span(data);
    std::vector<uint8_t> msg;
    ASSERT_TRUE(MarshalReplyInto(r, msg));
    auto back = UnmarshalReply(msg);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Status, ErrExist);
    EXPECT_EQ(back->Handle, 7u);
    EXPECT_EQ(back->Count, 9u);
    EXPECT_EQ(back->Info.Size, 1 << 20);
    EXPECT_EQ(back->Info.MTime, -5);
    EXPECT_TRUE(back->Info.Dir);
    ASSERT_EQ(back->Entries.size(), 3u);
    EXPECT_EQ(back->Entries[0].Name, "a");
    EXPECT_TRUE(back->Entries[0].Dir);
    EXPECT_EQ(back->Entries[1].Name.size(), 255u);
    EXPECT_EQ(back->Entries[2].Name, "");
    EXPECT_EQ(std::string(back->Data.begin(), back->Data.end()), "rest");
    // The last 4 bytes of the message are "rest". Data is compared by address because it is a
    // view, so msg must outlive back.
    EXPECT_EQ(back->Data.data(), msg.data() + msg.size() - 4) << "Data refers to the message";
}

TEST(UnmarshalReply, AnyNonZeroByteIsTrue) {
    auto msg = replyHeader(OK, 1);
    // Byte 28 is the Dir flag of Info; an entry is a flag byte, a length byte and the name. Both
    // 0x80 and the entry's 2 would read as false if the decoder looked at the lowest bit only.
    msg[28] = 0x80;
    msg.insert(msg.end(), {2, 1, 'x'});
    auto r = UnmarshalReply(msg);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Info.Dir);
    EXPECT_TRUE(r->Entries[0].Dir);
}

TEST(UnmarshalReply, BoundaryLengths) {
    // The message is a temporary that is gone after this statement, so only the emptiness of Data
    // may be looked at.
    auto exact = UnmarshalReply(replyHeader(OK, 0));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->Data.empty());
    EXPECT_TRUE(exact->Entries.empty());

    auto shortByOne = replyHeader(OK, 0);
    shortByOne.pop_back();
    // Two entries are announced and one follows: decoding has to fail as a whole, not return the
    // first.
    auto promisesMore = replyHeader(OK, 2);
    promisesMore.insert(promisesMore.end(), {0, 1, 'a'});
    // The name claims 5 bytes and 2 are there.
    auto nameRunsOver = replyHeader(OK, 1);
    nameRunsOver.insert(nameRunsOver.end(), {0, 5, 'a', 'b'});
    auto hugeCount = replyHeader(OK, 0);
    // Bytes 29 to 32 hold the entry count, here 4294967295 with no entry behind it.
    hugeCount[29] = hugeCount[30] = hugeCount[31] = hugeCount[32] = 0xff;
    for (const auto& bad : {shortByOne, promisesMore, nameRunsOver, hugeCount}) {
        auto r = UnmarshalReply(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrMalformed));
        EXPECT_EQ(r.error().Message(), "files: malformed message");
    }
}

// A status without a meaning of its own, tried here with 11 and 0xffffffff, becomes EIO, so the
// caller gets an errno even for an unknown code.
TEST(StatusError, TheTable) {
    struct Case {
        uint32_t Status;
        int Err;
    } cases[] = {{ErrNotExist, ENOENT}, {ErrExist, EEXIST},  {ErrNotDir, ENOTDIR},    {ErrIsDir, EISDIR},
                 {ErrNotEmpty, ENOTEMPTY}, {ErrNoSpace, ENOSPC}, {ErrInvalid, EINVAL}, {ErrIO, EIO},
                 {ErrBadHandle, EBADF}, {ErrPermission, EACCES}, {11, EIO},            {0xffffffff, EIO}};
    EXPECT_TRUE(StatusError(OK));
    for (const Case& c : cases) {
        auto s = StatusError(c.Status);
        ASSERT_FALSE(s) << c.Status;
        EXPECT_EQ(ErrnoOf(s.error()), c.Err) << c.Status;
        EXPECT_TRUE(s.error().Wrap("context").Is(Errno(c.Err))) << "recognised through wrapping";
    }
    EXPECT_TRUE(IsNotExist(StatusError(ErrNotExist).error().Wrap("reading settings")));
    EXPECT_EQ(Errno(ENOENT).Message(), "no such file or directory");
}

TEST(ValidUsername, Rules) {
    std::vector<std::string_view> good = {"a", "ann-1", "b_2", "z9", "abcdefghijklmnopqrstuvwxyz012345"};
    // The 33-byte name is one over the limit; its 32-byte neighbour above passes. The name with a
    // NUL needs its explicit length 3: built from the bare literal, the view would stop at "a",
    // which is valid.
    std::vector<std::string_view> bad = {"",   "Ann", "1ann", "ann.b", "abcdefghijklmnopqrstuvwxyz0123456", "-a",
                                         "_a", "a b", "a/b",  std::string_view("a\0b", 3),           "é"};
    for (std::string_view name : good) EXPECT_TRUE(ValidUsername(name)) << name;
    for (std::string_view name : bad) EXPECT_FALSE(ValidUsername(name)) << name;
}

// O_WRONLY and O_RDWR both become FlagWrite, and O_RDONLY adds nothing. The literal 13 pins the
// bit values on the wire, which the named flags alone would not do. Flags such as O_APPEND are
// dropped without an error.
TEST(OpenFlags, OnlyCreateExclusiveTruncateAndWriteAreSent) {
    struct Case {
        int Flags;
        uint32_t Want;
    } cases[] = {
        {O_RDONLY, 0},
        {O_WRONLY | O_CREAT | O_TRUNC, 13},
        {O_RDWR, FlagWrite},
        {O_RDONLY | O_CREAT | O_EXCL, FlagCreate | FlagExclusive},
        {O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY, FlagWrite},
    };
    for (const Case& c : cases) EXPECT_EQ(Client::OpenFlags(c.Flags), c.Want) << c.Flags;
}

TEST(StatFromInfo, FillsTheRecord) {
    // MTime counts nanoseconds, so 1,500,000,000,250 splits into 1500 seconds and 250 nanoseconds.
    // The same time fills the access and change times.
    struct stat dir = StatFromInfo(Info{.Size = 10, .MTime = 1'500'000'000'250, .Dir = true});
    EXPECT_EQ(dir.st_mode, 040755u);
    EXPECT_EQ(dir.st_nlink, 1u);
    EXPECT_EQ(dir.st_blksize, 4096);
    EXPECT_EQ(dir.st_size, 10);
    EXPECT_EQ(dir.st_mtim.tv_sec, 1500);
    EXPECT_EQ(dir.st_mtim.tv_nsec, 250);
    EXPECT_EQ(dir.st_atim.tv_sec, 1500);
    EXPECT_EQ(dir.st_ctim.tv_nsec, 250);
    EXPECT_EQ(dir.st_uid, 0u);

    // The split has to round down: -1 is second -1 plus 999,999,999 nanoseconds. Plain C++
    // division would round towards zero and leave tv_nsec at -1, outside its range.
    struct stat file = StatFromInfo(Info{.Size = 3, .MTime = -1, .Dir = false});
    EXPECT_EQ(file.st_mode, 0100644u);
    EXPECT_EQ(file.st_mtim.tv_sec, -1) << "before 1970, the nanoseconds stay in range";
    EXPECT_EQ(file.st_mtim.tv_nsec, 999'999'999);
}

// Cleaning works on the text alone. At the root a surplus ".." is dropped, but a relative path
// keeps it: in a/../.. the first ".." cancels a and the second stays.
TEST(CleanPath, Table) {
    struct Case {
        std::string_view In, Want;
    } cases[] = {
        {"/", "/"},           {"/data", "/data"},         {"/data/", "/data"},       {"//data//x", "/data/x"},
        {"/data/./x", "/data/x"}, {"/data/../etc", "/etc"}, {"/../../data", "/data"}, {"/data/x/..", "/data"},
        {"a/../..", ".."},    {"", "."},                  {"./a/", "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanPath(c.In), c.Want) << c.In;
}

// A file system that only says who it is.
class Named final : public FileSystem {
public:
    explicit Named(std::string name) : Name(std::move(name)) {}
    // The operations all fail with ENOSYS, so the mount tests can learn nothing from this object
    // but its Name.
    platform::Result<std::unique_ptr<File>> Open(std::string_view, int, uint32_t) override {
        return platform::Fail(Errno(ENOSYS));
    }
    platform::Result<struct stat> Stat(std::string_view) override { return platform::Fail(Errno(ENOSYS)); }
    platform::Status Mkdir(std::string_view, uint32_t) override { return platform::Fail(Errno(ENOSYS)); }
    platform::Status Remove(std::string_view, bool) override { return platform::Fail(Errno(ENOSYS)); }
    platform::Status Rename(std::string_view, std::string_view) override { return platform::Fail(Errno(ENOSYS)); }
    platform::Result<std::vector<std::string>> ReadDir(std::string_view) override {
        return platform::Fail(Errno(ENOSYS));
    }
    // Read back through a static_cast from FileSystem, which holds because these tests mount
    // nothing but Named objects.
    std::string Name;
};

// A mount matches its own path, with "." as the name, or a path that goes on with a slash after
// it. So /database does not fall under /data, and /home/ann, which lies above a mount point, finds
// nothing. The trailing slash given to Mount for documents does not count.
TEST(MountTable, FirstMatchingMountInOrderWithNamesBelowIt) {
    MountTable t;
    ASSERT_TRUE(t.Mount("/data", std::make_shared<Named>("data")));
    ASSERT_TRUE(t.Mount("/data/apps", std::make_shared<Named>("apps")));  // never reached: /data comes first
    ASSERT_TRUE(t.Mount("/home/ann/documents/", std::make_shared<Named>("documents")));
    struct Case {
        std::string_view Path, Fs, Name;
    } cases[] = {
        {"/data", "data", "."},
        {"/data/apps/x", "data", "apps/x"},
        {"/home/ann/documents", "documents", "."},
        {"/home/ann/documents/a/b", "documents", "a/b"},
        {"/database", "", ""},
        {"/home/ann", "", ""},
        {"/", "", ""},
    };
    for (const Case& c : cases) {
        auto r = t.Find(c.Path);
        // An empty Fs in the table means that no mount may be found.
        if (c.Fs.empty()) {
            EXPECT_FALSE(r) << c.Path;
            continue;
        }
        ASSERT_TRUE(r) << c.Path;
        EXPECT_EQ(static_cast<Named&>(*r->Fs).Name, c.Fs) << c.Path;
        EXPECT_EQ(r->Name, c.Name) << c.Path;
    }
}

// The path is cleaned before it is compared, so /data/ names the same mount as /data. Keeping its
// place matters because Find takes the first match: appending the new mount instead could let
// another one take over its paths.
TEST(MountTable, MountingAgainReplacesInPlace) {
    MountTable t;
    ASSERT_TRUE(t.Mount("/data", std::make_shared<Named>("old")));
    ASSERT_TRUE(t.Mount("/library", std::make_shared<Named>("library")));
    ASSERT_TRUE(t.Mount("/data/", std::make_shared<Named>("new")));
    EXPECT_EQ(t.Points(), (std::vector<std::string>{"/data", "/library"}));
    EXPECT_EQ(static_cast<Named&>(*t.Find("/data/x")->Fs).Name, "new");
    // A mount point has to be absolute.
    EXPECT_FALSE(t.Mount("data", std::make_shared<Named>("relative")));
}

}  // namespace
}  // namespace files
