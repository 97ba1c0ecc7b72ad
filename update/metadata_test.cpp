/*
 * Checks how metadata is read from and written to JSON, and the small rules for file names,
 * streams and version choice. The JSON tests compare complete output strings, so a change to a
 * field's order, key or omitEmpty mark in the Fields lists shows up here. The remaining tests call
 * the functions directly on small tables or hand-built apps.
 */
#include "update/metadata.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace update {
namespace {

TEST(Metadata, KeepsTheSignedBytesAsTheyStand) {
    const std::string file =
        R"({"signatures":[{"keyid":"ab","sig":"cd"}],"SIGNED" : { "type":"root",  "version":1 } })";
    auto m = platform::json::Unmarshal<Metadata>(file);
    ASSERT_TRUE(m) << m.error().Message();
    // The doubled space and the inner padding must survive, because signatures cover these bytes;
    // decoding and writing the value again would lose them. The key was spelled "SIGNED" to show
    // that letter case doesn't matter.
    EXPECT_EQ(m->Signed.Text, R"({ "type":"root",  "version":1 })");
    EXPECT_EQ(m->Signatures, (std::vector<Signature>{{"ab", "cd"}}));
}

TEST(Metadata, RecordsReadLenientlyAndWriteInDeclarationOrder) {
    auto apps = platform::json::Unmarshal<AppsRecord>(
        R"({"Type":"apps","VERSION":4,"expires":"2027-01-02T03:04:05Z","extra":true,"apps":{"notes":)"
        R"({"title":"Notes","versions":[{"version":2,"name":"2.0","stream":"development","unknown":1,)"
        R"("package":{"path":"apps/notes-2.tar","length":10,"sha256":"ab"},"permissions":["network"]}]}}})");
    ASSERT_TRUE(apps) << apps.error().Message();
    EXPECT_EQ(apps->Header.Type, "apps");
    EXPECT_EQ(apps->Header.Version, 4);
    const auto& v = apps->Apps.at("notes").Versions.at(0);
    EXPECT_EQ(v.Stream, "development");
    EXPECT_EQ(v.Package, (Target{"apps/notes-2.tar", 10, "ab"}));
    // Written back, the unknown key is gone, and the summary and minSystem, which were not in the
    // input, are left out because their fields are marked omitEmpty.
    EXPECT_EQ(platform::json::Marshal(apps->Apps.at("notes")),
              R"({"title":"Notes","versions":[{"version":2,"name":"2.0","stream":"development",)"
              R"("package":{"path":"apps/notes-2.tar","length":10,"sha256":"ab"},"permissions":["network"]}]})");

    System sys;
    sys.Header = {"system", 1, {}};
    // The channel is empty yet still written, since its field lacks omitEmpty, while the unset
    // released time and downloads vanish. The header's expiry has no such mark either, so its zero
    // value appears as year 1.
    sys.Releases.push_back({"", "amd64", 7, "7", {"images/7.img", 3, "cd"}, {}, {}});
    EXPECT_EQ(platform::json::Marshal(sys),
              R"({"type":"system","version":1,"expires":"0001-01-01T00:00:00Z","releases":[{"channel":"",)"
              R"("arch":"amd64","version":7,"name":"7","image":{"path":"images/7.img","length":3,"sha256":"cd"}}]})");
    auto back = platform::json::Unmarshal<System>(platform::json::Marshal(sys));
    ASSERT_TRUE(back);
    // Equality holds because fields left out on writing read back as their default values.
    EXPECT_EQ(*back, sys);
}

TEST(Versioned, NamesTheFile) {
    EXPECT_EQ(Versioned(1, "root.json"), "1.root.json");
    EXPECT_EQ(Versioned(12, "snapshot.json"), "12.snapshot.json");
}

TEST(Stream, OnlyTheExactWordIsDevelopment) {
    struct Case {
        std::string S, Want;
    };
    for (const auto& c : std::vector<Case>{{"development", "development"},
                                           {"Development", "release"},
                                           {"", "release"},
                                           {"release", "release"},
                                           {"beta", "release"}})
        EXPECT_EQ(Stream(c.S), c.Want) << c.S;
}

TEST(Follows, ReleaseReachesEverybodyDevelopmentOnlyDevelopment) {
    struct Case {
        std::string Stream, S;
        bool Want;
    };
    // The last row shows that the device's own stream is matched exactly too: "Development" counts
    // as release, so development items are withheld.
    for (const auto& c : std::vector<Case>{{"release", "", true},
                                           {"release", "release", true},
                                           {"release", "development", false},
                                           {"development", "development", true},
                                           {"development", "", true},
                                           {"Development", "development", false}})
        EXPECT_EQ(Follows(c.Stream, c.S), c.Want) << c.Stream << " / " << c.S;
}

TEST(LatestOn, PicksTheGreatestVersionTheStreamFollows) {
    // The greatest version comes first and is on development, so a release device must pass over 3
    // and get 2, whose empty stream counts as release.
    App app{"Notes", "", {{3, "3", "development", {}, {}, 0}, {2, "2", "", {}, {}, 0}, {1, "1", "release", {}, {}, 0}}};
    EXPECT_EQ(app.LatestOn("release")->Version, 2);
    EXPECT_EQ(app.LatestOn("")->Version, 2);
    EXPECT_EQ(app.LatestOn("development")->Version, 3);

    App devOnly{"Dev", "", {{5, "5", "development", {}, {}, 0}}};
    // No version at all is offered here, which gives an empty optional rather than a development
    // build.
    EXPECT_FALSE(devOnly.LatestOn("release"));

    App tie{"Tie", "", {{4, "first", "", {}, {}, 0}, {4, "second", "", {}, {}, 0}}};
    EXPECT_EQ(tie.LatestOn("release")->Name, "first");
    EXPECT_FALSE(App{}.LatestOn("development"));
}

TEST(Purpose, IsUpdateAndTheRole) { EXPECT_EQ(purpose("snapshot"), "update-snapshot"); }

}  // namespace
}  // namespace update
