// No request path reaches outside the service's root: not by "..", not by
// an absolute path, not through a symbolic link planted in the root, not by
// a zero byte, however long. Run with both ways of resolving paths.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "host/files/testing/local_service.h"
#include "sdk/files/conn.h"
#include "sdk/files/protocol.h"

namespace host::files {
namespace {

using ::files::Conn;
using ::files::Request;
using testing::LocalService;
using testing::TempDir;

// Collects the names in a host directory without "." and "..". A directory that cannot be opened
// gives an empty set, so TearDown's check of the outside folder also fails if that folder itself
// has gone.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.insert(n);
        }
        ::closedir(d);
    }
    return out;
}

std::string readHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test runs against a service whose "apps" data folder holds links that lead out of it, next
// to a folder outside with one known file. The tests judge the answers, and TearDown then looks at
// the host itself, so an escape is caught even if the service answered with a refusal.
class EscapeTest : public ::testing::TestWithParam<ConfinedRoot::Resolver> {
protected:
    void SetUp() override {
        if (GetParam() == ConfinedRoot::Resolver::Beneath) {
            // The constructor without a resolver uses openat2 only where the kernel has it, so
            // what it chose tells whether the Beneath run can be done here. Any directory serves
            // for the probe.
            ConfinedRoot probe{Fd(::open(outsideDir_.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))};
            if (probe.Using() != ConfinedRoot::Resolver::Beneath) GTEST_SKIP() << "this kernel has no openat2";
        }
        ASSERT_TRUE(service_.Ok()) << service_.Error();
        outside_ = outsideDir_ / "outside";
        ASSERT_EQ(::mkdir(outside_.c_str(), 0700), 0);
        std::ofstream(outside_ + "/secret") << "secret";
        conn_ = std::make_unique<Conn>(service_.Connect("apps"));
        // Once the service answered, the client's folders exist: plant links
        // in them.
        ASSERT_EQ(status(Request{.Op = ::files::OpWhoAmI}), ::files::OK);
        data_ = service_.DataOf("apps");
        // One link for each way out: to a directory, up by relative steps, to an existing file,
        // and to a file that does not exist. A create that followed the last would leave "new" in
        // the outside folder, where TearDown would see it.
        ASSERT_EQ(::symlink(outside_.c_str(), (data_ + "/link").c_str()), 0);
        ASSERT_EQ(::symlink("../../../../../../../../../../..", (data_ + "/up").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (data_ + "/file-link").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ + "/new").c_str(), (data_ + "/dangling").c_str()), 0);
        ASSERT_EQ(::mkdir((data_ + "/victim").c_str(), 0700), 0);
        std::ofstream(data_ + "/victim/file") << "v";
        rootBefore_ = listing(service_.Root());
    }

    void TearDown() override {
        // conn_ is still null when SetUp skipped or failed early. gtest calls TearDown even then,
        // and there is nothing to check.
        if (!conn_) return;
        conn_.reset();
        EXPECT_EQ(listing(outside_), std::set<std::string>{"secret"});
        EXPECT_EQ(readHost(outside_ + "/secret"), "secret");
        EXPECT_EQ(listing(service_.Root()), rootBefore_);
        struct stat st;
        EXPECT_NE(::stat((outsideDir_.Path() + "/x").c_str(), &st), 0);
    }

    uint32_t status(Request req) { return conn_->Call(req).Reply.Status; }

    // Every operation that takes a path, with `path` in each of its path
    // fields; what each answered.
    std::vector<std::pair<std::string, uint32_t>> everyOperation(std::string_view path) {
        using namespace ::files;
        std::vector<std::pair<std::string, uint32_t>> out;
        for (uint32_t flags : {0u, FlagWrite | FlagCreate | FlagTruncate, FlagWrite | FlagCreate | FlagExclusive}) {
            Answer a = conn_->Call(Request{.Op = OpOpen, .Flags = flags, .Path = path});
            if (a.Reply.Status == OK) (void)conn_->Call(Request{.Op = OpClose, .Handle = a.Reply.Handle});
            out.emplace_back("open " + std::to_string(flags), a.Reply.Status);
        }
        out.emplace_back("stat", status(Request{.Op = OpStat, .Path = path}));
        out.emplace_back("readdir", status(Request{.Op = OpReadDir, .Path = path}));
        out.emplace_back("mkdir", status(Request{.Op = OpMkdir, .Path = path}));
        out.emplace_back("remove", status(Request{.Op = OpRemove, .Path = path}));
        out.emplace_back("remove dir", status(Request{.Op = OpRemove, .Flags = FlagDir, .Path = path}));
        // In both renames the other path is a good one: "data/stolen" is a free name and
        // "data/victim" exists. A refusal therefore comes from the path under test.
        out.emplace_back("rename from", status(Request{.Op = OpRename, .Path = path, .Path2 = "data/stolen"}));
        out.emplace_back("rename to", status(Request{.Op = OpRename, .Path = "data/victim", .Path2 = path}));
        return out;
    }

    TempDir outsideDir_;
    std::string outside_, data_;
    LocalService service_{ServiceOptions{.Resolver = GetParam()}};
    std::unique_ptr<Conn> conn_;
    std::set<std::string> rootBefore_;
};

TEST_P(EscapeTest, EveryOperationRefusesPathsThatLeaveTheRoot) {
    // Grows by 9 bytes a turn from 4 to 5,008, past the limit of 4,095, while its components stay
    // at 8 bytes or fewer: only the whole length can be refused.
    std::string longPath = "data";
    while (longPath.size() < 5000) longPath += "/aaaaaaaa";
    // The strings with a zero byte give their length, because a plain literal would end at the
    // zero: the one of 31 bytes would arrive as "data/x". The last four do not begin with a folder
    // of the client, which a request's first component has to name (see Service::FoldersOf).
    std::string attacks[] = {
        "..",
        "../x",
        "data/..",
        "data/../../x",
        "data/../../../../outside/secret",
        "data/x/../../..",
        "/etc/passwd",
        "/data/x",
        "data//../x",
        "data/link/secret",
        "data/link/new",
        "data/up/tmp/x",
        "data/file-link/x",
        "data/" + std::string(256, 'a'),
        "data/" + std::string(256, 'a') + "/x",
        longPath,
        "data/" + std::string(::files::maxPath - 5, 'b'),
        std::string("data/x\0/../../../outside/secret", 31),
        std::string("data\0/../outside", 16),
        std::string("data/\0", 6),
        "outside/secret",
        "users/ann/data",
        "system/system.json",
        "",
    };
    for (const std::string& path : attacks) {
        for (const auto& [op, st] : everyOperation(path)) {
            EXPECT_NE(st, ::files::OK) << op << " " << path.substr(0, 80);
        }
    }
}

TEST_P(EscapeTest, LinksInTheRootAreDeadEnds) {
    using namespace ::files;
    for (std::string_view link : {"data/link", "data/up", "data/file-link", "data/dangling"}) {
        for (uint32_t flags : {0u, FlagWrite, FlagWrite | FlagCreate | FlagTruncate}) {
            EXPECT_EQ(status(Request{.Op = OpOpen, .Flags = flags, .Path = link}), ErrPermission) << link << flags;
        }
        EXPECT_NE(status(Request{.Op = OpReadDir, .Path = link}), OK) << link;
        // The link itself is an entry of the root, and that is all it is.
        auto a = conn_->Call(Request{.Op = OpStat, .Path = link});
        ASSERT_EQ(a.Reply.Status, OK) << link;
        // "data/link" points at a directory, so a stat that followed it would report Dir.
        EXPECT_FALSE(a.Reply.Info.Dir) << link;
    }
    // Renaming over a link replaces the link, not what it points at.
    ASSERT_EQ(status(Request{.Op = OpRename, .Path = "data/victim/file", .Path2 = "data/file-link"}), OK);
    // readHost follows links: were the link still there, this would read the outside file.
    // TearDown checks that "secret" was not overwritten.
    EXPECT_EQ(readHost(data_ + "/file-link"), "v");
    ASSERT_EQ(status(Request{.Op = OpRemove, .Path = "data/link"}), OK);
}

TEST_P(EscapeTest, TheLongestNameAndOrdinaryPathsStillWork) {
    using namespace ::files;
    std::string longest = "data/" + std::string(255, 'n');
    auto a = conn_->Call(Request{.Op = OpOpen, .Flags = FlagWrite | FlagCreate, .Path = longest});
    ASSERT_EQ(a.Reply.Status, OK);
    EXPECT_EQ(status(Request{.Op = OpClose, .Handle = a.Reply.Handle}), OK);
    EXPECT_EQ(status(Request{.Op = OpMkdir, .Path = "data/victim/sub"}), OK);
    // The "." and the trailing slash are dropped, so this makes data/victim/sub/deeper, inside the
    // folder made just before.
    EXPECT_EQ(status(Request{.Op = OpMkdir, .Path = "data/./victim/sub/deeper/"}), OK);
    EXPECT_EQ(status(Request{.Op = OpStat, .Path = "data/victim/sub/deeper"}), OK);
    auto list = conn_->Call(Request{.Op = OpReadDir, .Path = "data/."});
    ASSERT_EQ(list.Reply.Status, OK);
    // The four links, victim and the long name; sub and deeper lie inside victim.
    EXPECT_EQ(list.Reply.Entries.size(), 6u);
    EXPECT_EQ(status(Request{.Op = OpRemove, .Path = "data/."}), ErrPermission) << "not the folder itself";
    EXPECT_EQ(status(Request{.Op = OpMkdir, .Path = "data"}), ErrExist);
}

TEST_P(EscapeTest, AFifoInTheRootCannotHangTheService) {
    // Nobody holds the other end, so a blocking open would wait for good and the calls below would
    // get no answer.
    ASSERT_EQ(::mkfifo((data_ + "/fifo").c_str(), 0600), 0);
    for (uint32_t flags : {0u, ::files::FlagWrite}) {
        EXPECT_EQ(status(Request{.Op = ::files::OpOpen, .Flags = flags, .Path = "data/fifo"}), ::files::ErrPermission);
    }
}

// Runs every test once per resolver. The last argument ends the test's name, as in
// Resolvers/EscapeTest.LinksInTheRootAreDeadEnds/Walk; gtest takes only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Resolvers, EscapeTest,
                         ::testing::Values(ConfinedRoot::Resolver::Beneath, ConfinedRoot::Resolver::Walk),
                         [](const ::testing::TestParamInfo<ConfinedRoot::Resolver>& info) {
                             return info.param == ConfinedRoot::Resolver::Beneath ? "Openat2" : "Walk";
                         });

}  // namespace
}  // namespace host::files
