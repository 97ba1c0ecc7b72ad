// Character references against an independent decoder: every name of the
// table with and without its ";", numeric references across the replaced
// ranges, and runs where names and text meet.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/web/named_references.h"
#include "cmd/web/references.h"
#include "platform/encoding.h"

namespace web {
namespace {

std::string fromHex(std::string_view hex) {
    auto bytes = platform::HexDecode(hex);
    EXPECT_TRUE(bytes.has_value()) << hex;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};

TEST(References, AgreeWithAnIndependentDecoder) {
    std::unique_ptr<FILE, PipeCloser> oracle(popen("python3 " ZEM_WEB_REFERENCE_ORACLE, "r"));
    ASSERT_TRUE(oracle) << "cannot run python3";
    size_t cases = 0, wrong = 0;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, oracle.get())) > 0) {
        std::string_view l(line, size_t(n));
        if (l.ends_with('\n')) l.remove_suffix(1);
        const size_t tab = l.find('\t');
        ASSERT_NE(tab, std::string_view::npos) << l;
        const std::string input = fromHex(l.substr(0, tab));
        const std::string expected = fromHex(l.substr(tab + 1));
        cases++;
        const std::string got = DecodeReferences(input);
        if (got != expected && ++wrong <= 20) {
            ADD_FAILURE() << "input " << input << " gave " << platform::HexEncode(platform::Bytes(got)) << ", expected "
                          << platform::HexEncode(platform::Bytes(expected));
        }
    }
    free(line);
    // Every name of the table takes several cases; fewer lines mean the
    // oracle did not run to its end.
    EXPECT_GT(cases, namedReferenceCount * 7);
    EXPECT_EQ(wrong, 0u);
}

TEST(References, TableIsTheStandardsWholeTableInOrder) {
    ASSERT_EQ(namedReferenceCount, 2231u);
    for (size_t i = 1; i < namedReferenceCount; i++) {
        EXPECT_LT(namedReferences[i - 1].Name, namedReferences[i].Name);
    }
}

}  // namespace
}  // namespace web
