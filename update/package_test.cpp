/*
 * Tests packages from three sides: round trips through Package and Unpackage, archives built by
 * hand to break one rule at a time, and exchange with the system's GNU tar. The hand-built
 * archives come from header and Archive, which write tar blocks without using ustar::Writer, so
 * they can hold entries that Package would not produce. Refusals are compared by their full
 * message, which shows which check stopped the archive and not merely that one did. The GNU tar
 * tests need a tar command and work in temporary directories.
 */
#include "update/package.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update/errors.h"
#include "update/ustar.h"
#include "host/testing/netns.h"

namespace update {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::map<std::string, std::vector<uint8_t>> filesOf(const std::string& name) {
    // The literal is split after \x7f because a hexadecimal escape takes in every hex digit that
    // follows, and the E of ELF is one.
    return {{name, bytesOf("\x7f" "ELF executable")},
            {name + ".sig", std::vector<uint8_t>(80, 's')},
            {name + ".manifest", bytesOf(R"({"name":")" + name + R"("})")},
            {name + ".manifest.sig", std::vector<uint8_t>(80, 'm')}};
}

// A header block of the caller's choosing, with a correct checksum.
std::vector<uint8_t> header(std::string_view name, char type, int64_t size, std::string_view prefix = {}) {
    std::vector<uint8_t> block(ustar::blockSize, 0);
    // Copies without a bounds check, so each text must fit its field; only the name is cut, to its
    // 100 bytes.
    auto put = [&](size_t at, std::string_view text) { std::copy(text.begin(), text.end(), block.begin() + at); };
    put(0, name.substr(0, 100));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits, with the block's zero fill as the terminator: MaxPackage, 268435456,
    // becomes 02000000000.
    put(124, fmt::format("{:011o}", size));
    put(136, "00000000000");
    block[156] = uint8_t(type);
    // The length is given because the text holds a zero byte, and the literal is split so that the
    // two digits don't become part of the octal escape.
    put(257, std::string_view("ustar\0" "00", 8));
    put(345, prefix);
    // The tar checksum is taken with its own eight bytes counted as spaces, so they must be filled
    // in before summing.
    put(148, "        ");
    unsigned sum = 0;
    for (uint8_t b : block) sum += b;
    put(148, fmt::format("{:06o}", sum));
    // The six digits cover bytes 148 to 153; this zero ends them and the last space stays at 155,
    // the customary layout of the field.
    block[154] = 0;
    return block;
}

// An archive built entry by entry.
struct Archive {
    std::vector<uint8_t> Bytes;
    // Appends a header, the content and its padding. The size in the header always matches the
    // content; for a false size, pass a header to Raw instead.
    Archive& Entry(std::string_view name, std::string_view content = "x", char type = '0') {
        auto h = header(name, type, int64_t(content.size()));
        Bytes.insert(Bytes.end(), h.begin(), h.end());
        Bytes.insert(Bytes.end(), content.begin(), content.end());
        // Rounds up to a whole block: a header and one byte make 513 bytes, which become 1024.
        // Empty content adds nothing after the header.
        Bytes.resize((Bytes.size() + 511) / 512 * 512, 0);
        return *this;
    }
    // Adds bytes without padding, so a test can leave the archive at an uneven length.
    Archive& Raw(const std::vector<uint8_t>& b) {
        Bytes.insert(Bytes.end(), b.begin(), b.end());
        return *this;
    }
    Archive& end() {
        // Two zero blocks mark the end of a tar archive. More can still be appended afterwards,
        // which the tests of trailing data rely on.
        Bytes.resize(Bytes.size() + 1024, 0);
        return *this;
    }
};

Archive app(std::string_view n) {
    std::string name(n);
    // Entry returns a reference to the temporary Archive, so the result is moved out before that
    // temporary is destroyed. The end blocks are left off, letting callers add a fifth entry or
    // stop without them.
    return std::move(Archive().Entry(name).Entry(name + ".sig").Entry(name + ".manifest").Entry(name + ".manifest.sig"));
}

TEST(Package, RoundTripsAndIsByteIdentical) {
    auto files = filesOf("notes");
    auto a = Package("notes", files);
    ASSERT_TRUE(a) << a.error().Message();
    auto b = Package("notes", files);
    ASSERT_TRUE(b);
    // The same files must give the same bytes, or the hash recorded for a package could not be
    // reproduced by packing it again.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(Hash(*a), Hash(*b));
    EXPECT_EQ(a->size() % 512, 0u);

    auto back = Unpackage(*a);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, (AppFiles{"notes", files["notes"], files["notes.sig"], files["notes.manifest"],
                               files["notes.manifest.sig"]}));
}

// Zero-length entries consist of a header alone, so the reader must find the next header directly
// behind it.
TEST(Package, EmptyContentsUnpack) {
    std::map<std::string, std::vector<uint8_t>> empty = {
        {"e", {}}, {"e.sig", {}}, {"e.manifest", {}}, {"e.manifest.sig", {}}};
    auto back = Unpackage(*Package("e", empty));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Name, "e");
    EXPECT_TRUE(back->Executable.empty() && back->ManifestSig.empty());
}

TEST(Package, NamesTheMissingFile) {
    for (std::string_view suffix : packageSuffixes) {
        // A fresh map on each pass, so exactly one file is missing each time.
        auto files = filesOf("notes");
        files.erase("notes" + std::string(suffix));
        auto p = Package("notes", files);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().Message(), "no notes" + std::string(suffix));
    }
}

TEST(Hash, IsLowerCaseSHA256) {
    // The well-known SHA-256 test value for "abc".
    EXPECT_EQ(Hash(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Unpackage, RefusesWhatIsNotExactlyAnApp) {
    const std::string n65(65, 'a');
    auto lyingSize = [] {
        // The content claims 256 MiB but the whole archive is 1 KiB.
        return Archive().Raw(header("notes", '0', MaxPackage)).Raw(std::vector<uint8_t>(512, 'x')).Bytes;
    };
    auto shortSize = [] {
        // A size that says less than the data: the rest is read as a header.
        return Archive().Raw(header("notes", '0', 1)).Raw(std::vector<uint8_t>(1024, 'x')).Bytes;
    };
    auto badChecksum = [] {
        auto a = app("notes").end().Bytes;
        // Changing n to N after the checksum was computed lowers the true sum by 32, so the stored
        // one no longer matches.
        a[0] = 'N';
        return a;
    };
    auto gnuLongName = [] {
        // GNU tar stores long names in a record like this ahead of the real entry. Unpackage gives
        // it no special meaning: its name is taken as the app's and refused.
        return Archive().Entry("././@LongLink", "notes", 'L').Raw(app("notes").end().Bytes).Bytes;
    };
    struct Case {
        std::string Name;
        std::vector<uint8_t> Archive;
        std::string Want;
    };
    // The wording tells the checks apart: "named" is a bad app name in the first entry,
    // "unexpected" a wrong name, type or size, "EOF" an archive that ends too soon, and "tar:" a
    // failure inside the reader. A directory called notes therefore gives "unexpected", since its
    // name passes and its type does not.
    const std::vector<Case> cases = {
        {"manifest before the signature",
         Archive().Entry("notes").Entry("notes.manifest").Entry("notes.sig").Entry("notes.manifest.sig").end().Bytes,
         "update: not an app package: unexpected \"notes.manifest\""},
        {"a fifth entry", app("notes").Entry("notes.extra").end().Bytes, "update: not an app package: more than an app"},
        {"a fifth entry after the end blocks", app("notes").end().Entry("notes.extra").end().Bytes,
         "update: not an app package: more than an app"},
        {"one byte after the end blocks", app("notes").end().Raw({1}).Bytes,
         "update: not an app package: more than an app"},
        {"a zero block, then a byte", app("notes").Raw(std::vector<uint8_t>(512, 0)).Raw({'x'}).Bytes,
         "update: not an app package: more than an app"},
        {"three entries", Archive().Entry("notes").Entry("notes.sig").Entry("notes.manifest").end().Bytes,
         "update: not an app package: EOF"},
        {"three entries, no end blocks", Archive().Entry("notes").Entry("notes.sig").Entry("notes.manifest").Bytes,
         "update: not an app package: EOF"},
        {"empty", {}, "update: not an app package: EOF"},
        {"named ..", app("..").end().Bytes, "update: not an app package: named \"..\""},
        {"named .", app(".").end().Bytes, "update: not an app package: named \".\""},
        {"named with a slash", app("a/b").end().Bytes, "update: not an app package: named \"a/b\""},
        {"named in 65 bytes", Archive().Raw(header(n65.substr(0, 35), '0', 0, n65.substr(35))).end().Bytes,
         fmt::format("update: not an app package: named \"{}/{}\"", n65.substr(35), n65.substr(0, 35))},
        {"a directory first", Archive().Entry("notes", "", '5').end().Bytes,
         "update: not an app package: unexpected \"notes\""},
        {"a directory third",
         Archive().Entry("notes").Entry("notes.sig").Entry("notes.manifest", "", '5').Entry("notes.manifest.sig").end().Bytes,
         "update: not an app package: unexpected \"notes.manifest\""},
        {"a symbolic link", Archive().Entry("notes").Entry("notes.sig", "", '2').end().Bytes,
         "update: not an app package: unexpected \"notes.sig\""},
        {"a hard link", Archive().Entry("notes").Entry("notes.sig").Entry("notes.manifest", "", '1').end().Bytes,
         "update: not an app package: unexpected \"notes.manifest\""},
        {"an extended header inside", Archive().Entry("notes").Entry("notes.sig", "30 path=x\n", 'x').end().Bytes,
         "update: not an app package: unexpected \"notes.sig\""},
        {"an extended header first", Archive().Entry("PaxHeaders/notes", "30 path=x\n", 'x').Raw(app("notes").end().Bytes).Bytes,
         "update: not an app package: named \"PaxHeaders/notes\""},
        {"a long-name record", gnuLongName(), "update: not an app package: named \"././@LongLink\""},
        {"one byte over the entry limit", Archive().Raw(header("notes", '0', MaxPackage + 1)).end().Bytes,
         "update: not an app package: unexpected \"notes\""},
        {"a size longer than the data", lyingSize(), "update: not an app package: tar: unexpected end of data"},
        {"a size shorter than the data", shortSize(), "update: not an app package: tar: invalid header"},
        {"a bad checksum", badChecksum(), "update: not an app package: tar: invalid header"},
        {"half a header", std::vector<uint8_t>(100, 'x'), "update: not an app package: tar: unexpected end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto r = Unpackage(c.Archive);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.Want);
        // One more layer of context must not hide ErrPackage from callers that test for it.
        EXPECT_TRUE(r.error().Wrap("installing notes").Is(ErrPackage));
    }
}

TEST(Unpackage, AcceptsAnyEndOfZeros) {
    auto padded = app("notes").end().Bytes;
    padded.resize(10240, 0);  // a whole tar record, as tar writes it
    // Without end blocks the four entries take 4 × 1024 = 4096 bytes; with them 5120, padded here
    // with zeros to 10240. Both must count as a clean end.
    for (const auto& archive : {app("notes").Bytes, padded}) {
        auto r = Unpackage(archive);
        ASSERT_TRUE(r) << r.error().Message();
    }
}

// The exact-limit entry takes 256 MiB several times over; run it with ZEM_SOAK=1.
TEST(Unpackage, AcceptsAnEntryOfExactlyTheLimit) {
    if (!std::getenv("ZEM_SOAK")) GTEST_SKIP() << "set ZEM_SOAK=1 to run";
    auto files = filesOf("big");
    // The limit is inclusive, as Unpackage refuses only sizes greater than MaxPackage; the case
    // one byte above it is in the table of refusals.
    files["big"].assign(size_t(MaxPackage), 'b');
    auto p = Package("big", files);
    ASSERT_TRUE(p);
    auto r = Unpackage(*p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Executable.size(), size_t(MaxPackage));
}

// ---------------------------------------------------------------- GNU tar

struct TempDir {
    std::filesystem::path Path;
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in them.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zem-package-XXXXXX").string();
        Path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(Path); }
};

// A shell command's output, with its standard error.
std::string run(const std::string& command) { return host::testing::Run(command).Output; }

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before tar reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take every byte as it stands, where formatted reading would skip
    // white space.
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GNUTar, ListsOurPackagesAsWritten) {
    TempDir dir;
    auto files = filesOf("notes");
    writeFile(dir.Path / "p.tar", *Package("notes", files));
    // UTC and numeric owners make the listing independent of the machine. Standard error is merged
    // in, so a warning from tar also fails the comparison.
    std::string listing = run(fmt::format("TZ=UTC tar --numeric-owner -tvf {} 2>&1", (dir.Path / "p.tar").string()));
    std::string want;
    for (auto suffix : packageSuffixes) {
        std::string name = "notes" + std::string(suffix);
        // These are the fixed metadata of a package: mode 0644, owner and group 0, time zero. The
        // executable's line reads "-rw-r--r-- 0/0 15 1970-01-01 00:00 notes", as its content is 15
        // bytes long.
        want += fmt::format("-rw-r--r-- 0/0 {:>{}} 1970-01-01 00:00 {}\n", files[name].size(), 0, name);
    }
    // Column widths are tar's; compare word by word.
    auto words = [](const std::string& s) {
        std::istringstream in(s);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        return w;
    };
    EXPECT_EQ(words(listing), words(want)) << listing;
}

TEST(GNUTar, ItsArchivesOfTheFourFilesUnpack) {
    for (std::string format : {"ustar", "gnu", "posix"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        auto files = filesOf("notes");
        for (const auto& [name, data] : files) writeFile(dir.Path / name, data);
        auto tarPath = dir.Path / "p.tar";
        // The members are named in package order, because Unpackage accepts no other; the map's
        // own order would put notes.manifest before notes.sig.
        run(fmt::format("tar --format={} -cf {} -C {} notes notes.sig notes.manifest notes.manifest.sig 2>&1",
                        format, tarPath.string(), dir.Path.string()));
        auto r = Unpackage(readFile(tarPath));
        if (format == "posix") {
            // Extended headers (modification times in fractions of a
            // second) come first and are refused.
            ASSERT_FALSE(r);
            // Only the kind of error is checked, since the message would quote a header name
            // chosen by tar.
            EXPECT_TRUE(r.error().Is(ErrPackage));
            continue;
        }
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->Manifest, files["notes.manifest"]);
        EXPECT_EQ(r->Executable, files["notes"]);
    }
}

TEST(GNUTar, ItsArchivesWithMoreOrOtherEntriesAreRefused) {
    TempDir dir;
    auto files = filesOf("notes");
    for (const auto& [name, data] : files) writeFile(dir.Path / name, data);
    std::filesystem::create_directory(dir.Path / "notes.d");
    std::filesystem::create_symlink("notes", dir.Path / "notes.link");
    struct Case {
        std::string Members;
        std::string Want;
    };
    // In turn: a repeated member is a fifth entry, a directory in first place gets a trailing
    // slash from tar and so is no valid name, and a symbolic link stands where notes.sig belongs.
    const std::vector<Case> cases = {
        {"notes notes.sig notes.manifest notes.manifest.sig notes.manifest",
         "update: not an app package: more than an app"},
        {"notes.d notes notes.sig notes.manifest notes.manifest.sig",
         "update: not an app package: named \"notes.d/\""},
        {"notes notes.link notes.manifest notes.manifest.sig", "update: not an app package: unexpected \"notes.link\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Members);
        auto tarPath = dir.Path / "p.tar";
        // The ustar format keeps extended headers out, so the listed members themselves cause the
        // refusal. Each case overwrites the same p.tar.
        run(fmt::format("tar --format=ustar --no-recursion -cf {} -C {} {} 2>&1", tarPath.string(),
                        dir.Path.string(), c.Members));
        auto r = Unpackage(readFile(tarPath));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.Want);
    }
}

}  // namespace
}  // namespace update
