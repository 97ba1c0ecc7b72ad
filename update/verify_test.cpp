/*
 * Checks which signed metadata is accepted, what ends up in the decoded record, and how a file is
 * compared with its expected length and digest. Keys supplies the signers and a root that lists
 * them, sign makes signatures over exact text, and the tests hand both to verify and look at the
 * error or the record. Signatures cover raw bytes, so the text signed and the text verified have
 * to be identical unless a case is about the difference. The root is rebuilt for each use, which
 * lets a case alter its own copy.
 */
#include "update/verify.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "host/repo/signer.h"
#include "platform/encoding.h"
#include "update/errors.h"
#include "update/package.h"

namespace update {
namespace {

// The seed is n repeated 32 times, so each signer in Keys needs a different n to be a different
// key.
repo::Signer keyFromSeed(uint8_t n) {
    std::vector<uint8_t> seed(32, n);
    return *repo::Signer::FromSeed(seed);
}

// The role picks the purpose that is signed along with the text. It need not be a role the key
// holds, which lets the table make signatures by the wrong key or for the wrong purpose.
Signature sign(const repo::Signer& key, std::string_view role, std::string_view text) {
    return {key.ID().String(), platform::HexEncode(key.Sign(purpose(role), platform::Bytes(text)))};
}

// A root with two root keys (threshold 2), one key for each other role, and
// a stranger key that is listed in the keys but in no role.
struct Keys {
    repo::Signer RootA = keyFromSeed(1), RootB = keyFromSeed(2), timestamp = keyFromSeed(3),
                 snapshot = keyFromSeed(4), Targets = keyFromSeed(5), Stranger = keyFromSeed(6);

    Root root() const {
        Root r;
        r.Header = {"root", 1, {}};
        for (const auto* k : {&RootA, &RootB, &timestamp, &snapshot, &Targets, &Stranger})
            r.Keys[k->ID().String()] = platform::HexEncode(k->Public());
        r.Roles["root"] = {{RootA.ID().String(), RootB.ID().String()}, 2};
        r.Roles["timestamp"] = {{timestamp.ID().String()}, 1};
        r.Roles["snapshot"] = {{snapshot.ID().String()}, 1};
        r.Roles["targets"] = {{Targets.ID().String()}, 1};
        return r;
    }
};

// Version 3 is what the decoding tests below look for, so change them together.
const std::string snapshotText = R"({"type":"snapshot","version":3,"expires":"2030-01-01T00:00:00Z","meta":{}})";

TEST(Verify, TableOfCases) {
    Keys k;
    const std::string rootText = R"({"type":"root","version":2,"expires":"2030-01-01T00:00:00Z","keys":{},"roles":{}})";
    const std::string appsText = R"({"type":"apps","version":1,"expires":"2030-01-01T00:00:00Z","apps":{}})";
    const std::string systemText = R"({"type":"system","version":1,"expires":"2030-01-01T00:00:00Z","releases":[]})";
    const std::string targetsText = R"({"type":"targets","version":1,"expires":"2030-01-01T00:00:00Z"})";
    const std::string mislabelled = R"({"type":"timestamp","version":3,"expires":"2030-01-01T00:00:00Z"})";
    // The space goes in right after the opening brace, so the JSON still means the same and only
    // the raw bytes differ from what was signed.
    std::string spaced = snapshotText;
    spaced.insert(1, " ");

    struct Case {
        std::string Name;
        std::string Role;
        std::string Text;        // the signed bytes as published
        std::vector<Signature> Sigs;
        std::function<void(Root&)> Change;  // to the trusted root
        const platform::Error* Want;        // nullptr: the text alone
        std::string WantText;               // empty: accepted
    };
    // The counts in the messages are of distinct keys whose signature passed, against the role's
    // threshold: RootA signing twice gives 1 of 2. The case with a signature that is not
    // hexadecimal is accepted because a key ID is skipped only once a signature under it has
    // passed, so the bad one does not block the good one after it. Cases that expect a type error
    // carry a good signature, because the type is looked at only after the threshold is met.
    const std::vector<Case> cases = {
        {"root by both root keys", "root", rootText, {sign(k.RootA, "root", rootText), sign(k.RootB, "root", rootText)},
         nullptr, nullptr, ""},
        {"root key signing twice counts once", "root", rootText,
         {sign(k.RootA, "root", rootText), sign(k.RootA, "root", rootText)}, nullptr, &ErrSignature,
         "update: not signed by enough of the role's keys (root: 1 of 2)"},
        {"key listed but not in the role", "snapshot", snapshotText, {sign(k.Stranger, "snapshot", snapshotText)},
         nullptr, &ErrSignature, "update: not signed by enough of the role's keys (snapshot: 0 of 1)"},
        {"another role's key", "snapshot", snapshotText, {sign(k.timestamp, "snapshot", snapshotText)}, nullptr,
         &ErrSignature, "update: not signed by enough of the role's keys (snapshot: 0 of 1)"},
        {"signed for the timestamp purpose", "snapshot", snapshotText,
         {sign(k.snapshot, "timestamp", snapshotText)}, nullptr, &ErrSignature,
         "update: not signed by enough of the role's keys (snapshot: 0 of 1)"},
        {"a space added after signing", "snapshot", spaced, {sign(k.snapshot, "snapshot", snapshotText)}, nullptr,
         &ErrSignature, "update: not signed by enough of the role's keys (snapshot: 0 of 1)"},
        {"snapshot declaring timestamp", "snapshot", mislabelled, {sign(k.snapshot, "snapshot", mislabelled)},
         nullptr, nullptr, "update: timestamp metadata signed as snapshot"},
        {"apps under targets", "targets", appsText, {sign(k.Targets, "targets", appsText)}, nullptr, nullptr, ""},
        {"system under targets", "targets", systemText, {sign(k.Targets, "targets", systemText)}, nullptr, nullptr,
         ""},
        {"targets under targets", "targets", targetsText, {sign(k.Targets, "targets", targetsText)}, nullptr,
         nullptr, ""},
        {"apps under snapshot", "snapshot", appsText, {sign(k.snapshot, "snapshot", appsText)}, nullptr, nullptr,
         "update: apps metadata signed as snapshot"},
        {"role missing", "mirror", snapshotText, {sign(k.snapshot, "mirror", snapshotText)}, nullptr, nullptr,
         "update: the root names no keys for mirror"},
        {"threshold 0", "snapshot", snapshotText, {sign(k.snapshot, "snapshot", snapshotText)},
         [](Root& r) { r.Roles["snapshot"].Threshold = 0; }, nullptr, "update: the root names no keys for snapshot"},
        {"key missing from keys", "snapshot", snapshotText, {sign(k.snapshot, "snapshot", snapshotText)},
         [&](Root& r) { r.Keys.erase(k.snapshot.ID().String()); }, &ErrSignature,
         "update: not signed by enough of the role's keys (snapshot: 0 of 1)"},
        {"key that does not decode", "snapshot", snapshotText, {sign(k.snapshot, "snapshot", snapshotText)},
         [&](Root& r) { r.Keys[k.snapshot.ID().String()] = "zz"; }, &ErrSignature,
         "update: not signed by enough of the role's keys (snapshot: 0 of 1)"},
        {"signature not hexadecimal, then a good one", "snapshot", snapshotText,
         {{k.snapshot.ID().String(), "not hex"}, sign(k.snapshot, "snapshot", snapshotText)}, nullptr, nullptr, ""},
        {"one key listed under two IDs, signing under each", "root", rootText,
         {sign(k.RootA, "root", rootText), {"alias", sign(k.RootA, "root", rootText).Sig}},
         [&](Root& r) {
             // Both signatures verify here, since both IDs lead to RootA's public key. The
             // threshold stays 2, and counting by ID would reach it; counting by key gives 1.
             r.Keys["alias"] = platform::HexEncode(k.RootA.Public());
             r.Roles["root"].KeyIDs = {k.RootA.ID().String(), "alias"};
         },
         &ErrSignature, "update: not signed by enough of the role's keys (root: 1 of 2)"},
        {"no signatures", "timestamp", snapshotText, {}, nullptr, &ErrSignature,
         "update: not signed by enough of the role's keys (timestamp: 0 of 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh root for each case keeps one case's Change, such as a threshold of 0, from
        // reaching the next.
        Root root = k.root();
        if (c.Change) c.Change(root);
        Metadata m{{c.Text}, c.Sigs};
        // One loop serves the different metadata types because only the header fields are decoded.
        Header out;
        auto st = verify(root, c.Role, m, out);
        if (c.WantText.empty()) {
            EXPECT_TRUE(st) << st.error().Message();
            continue;
        }
        // Stops the whole test on an unexpected success, because the next line reads an error that
        // would not be there.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), c.WantText);
        if (c.Want) {
            // Callers may add context to the error, so it must still be recognised after being
            // wrapped.
            EXPECT_TRUE(st.error().Wrap("checking for apps").Is(*c.Want));
        }
    }
}

// The snapshot text is pasted into the file unchanged, so its signature holds only if parsing
// keeps the raw bytes of the signed part. Writing the parsed values out again with other spacing
// would break it.
TEST(Verify, DecodesTheSignedContentOnceAccepted) {
    Keys k;
    // Read back from a file, so the raw bytes are the file's.
    std::string file = R"({"signed": )" + snapshotText + R"(, "signatures": [)" +
                       platform::json::Marshal(sign(k.snapshot, "snapshot", snapshotText)) + "]}";
    auto m = platform::json::Unmarshal<Metadata>(file);
    ASSERT_TRUE(m);
    Snapshot out;
    ASSERT_TRUE(verify(k.root(), "snapshot", *m, out));
    EXPECT_EQ(out.Header.Version, 3);
    EXPECT_EQ(out.Header.Type, "snapshot");
}

TEST(Verify, DecodesIntoAFreshRecord) {
    Keys k;
    Snapshot reused;
    // The signed text has an empty meta, so this entry would survive if the content were decoded
    // straight into the reused record.
    reused.Meta["stale.json"] = {1, 10, "00"};
    Metadata m{{snapshotText}, {sign(k.snapshot, "snapshot", snapshotText)}};
    ASSERT_TRUE(verify(k.root(), "snapshot", m, reused));
    EXPECT_TRUE(reused.Meta.empty());
    EXPECT_EQ(reused.Header.Version, 3);

    // Content that does not decode leaves the record as it was.
    const std::string broken = R"({"type":"snapshot","version":4,"expires":"2030-01-01T00:00:00Z","meta":[]})";
    // Properly signed and of the right type, so it passes VerifySigned and fails only when the
    // whole record is decoded, where meta is a list instead of a map. The version still being 3,
    // not 4, shows that no part of it was copied over.
    Metadata bad{{broken}, {sign(k.snapshot, "snapshot", broken)}};
    EXPECT_FALSE(verify(k.root(), "snapshot", bad, reused));
    EXPECT_EQ(reused.Header.Version, 3);
}

// The case with both values wrong expects ErrLength, which fixes the order of the two checks. The
// upper-case case fixes that digests are compared character by character, so the same digest in
// other letter case is refused.
TEST(Check, LengthFirstThenTheDigestAsText) {
    const std::string ten = "0123456789";
    const std::string sum = Hash(platform::Bytes(ten));
    std::string upper = sum;
    for (char& c : upper) c = char(toupper(c));
    struct Case {
        std::string Name;
        int64_t Length;
        std::string Sum;
        const platform::Error* Want;
    };
    const std::vector<Case> cases = {
        {"good", 10, sum, nullptr},
        {"shorter than the metadata says", 11, sum, &ErrLength},
        {"longer than the metadata says", 9, sum, &ErrLength},
        {"length wrong and digest wrong", 11, "00", &ErrLength},
        {"digest in upper case", 10, upper, &ErrHash},
        {"another digest", 10, Hash(platform::Bytes("x")), &ErrHash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto st = check(platform::Bytes(ten), c.Length, c.Sum);
        if (!c.Want) {
            EXPECT_TRUE(st);
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error() == *c.Want);
    }
    // The wording is checked as well as the identity, so changing either message means changing
    // this test.
    EXPECT_EQ(ErrLength.Message(), "update: a file is longer than the metadata says");
    EXPECT_EQ(ErrHash.Message(), "update: a file's hash doesn't match the metadata");
}

}  // namespace
}  // namespace update
