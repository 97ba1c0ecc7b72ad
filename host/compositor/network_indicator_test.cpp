// The compositor's network half: indicator lines, and answers by policy over
// a real channel.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <thread>

#include "host/compositor/network_indicator.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"

namespace host::compositor {
namespace {

// The three interfaces cover address with gateway, neither of them, and address without gateway;
// the mixed case also checks the commas.
TEST(NetworkIndicator, OneLinePerReport) {
    network::Interface eth{.Name = "eth0", .Kind = "wired", .State = "up", .Addr = "10.0.2.15/24",
                           .Gateway = "10.0.2.2"};
    network::Interface wlan{.Name = "wlan0", .Kind = "wireless", .State = "off"};
    network::Interface bare{.Name = "eth1", .Kind = "wired", .State = "up", .Addr = "192.168.1.5/24"};
    struct Case {
        network::Status St;
        const char* Line;
    } cases[] = {
        {{}, "network: no interface"},
        {{{eth}}, "network: eth0 up 10.0.2.15/24 via 10.0.2.2"},
        {{{eth, wlan, bare}}, "network: eth0 up 10.0.2.15/24 via 10.0.2.2, wlan0 off, eth1 up 192.168.1.5/24"},
    };
    for (const auto& c : cases) EXPECT_EQ(Indicator(c.St), c.Line);
}

TEST(NetworkIndicator, PolicyAndTypedAnswers) {
    EXPECT_EQ(ParseAnswerPolicy("allow").value(), AnswerPolicy::Allow);
    EXPECT_EQ(ParseAnswerPolicy("deny").value(), AnswerPolicy::Deny);
    EXPECT_EQ(ParseAnswerPolicy("ask").value(), AnswerPolicy::Ask);
    EXPECT_FALSE(ParseAnswerPolicy("Allow"));
    // The last entry needs trimming at both ends as well as lowering; "yess" below shows that a
    // mere prefix does not allow.
    for (const char* yes : {"y", "Y", "yes", " YES \n"}) EXPECT_TRUE(Allows(yes)) << yes;
    for (const char* no : {"", "n", "no", "yess", "sure"}) EXPECT_FALSE(Allows(no)) << no;
    EXPECT_EQ(Prompt({.ID = 1, .App = "Web", .Why = "to fetch pages"}),
              "Web wants to use the network (to fetch pages). Allow? [y/N] ");
    // An empty Why drops the parentheses together with the space before them.
    EXPECT_EQ(Prompt({.ID = 1, .App = "Web"}), "Web wants to use the network. Allow? [y/N] ");
}

// The service's side of the status channel: questions out, answers back.
// `answered` answers are awaited; then `later` answers questions left open,
// whose answers are awaited too.
std::vector<network::Answer> answersFor(AnswerPolicy policy, std::deque<std::optional<std::string>> typed,
                                        int questions, int answered,
                                        std::vector<std::pair<uint32_t, bool>> later = {}) {
    // The two ends stand for the service and the compositor. Both handles outlive the serving
    // thread, which is joined below.
    auto ends = zem::NewChannel().value();
    zem::OwnedHandle service(ends.first), compositor(ends.second);
    auto open = std::make_shared<OpenQuestions>();
    std::thread serving([&] {
        ServeNetwork(compositor.Get(), {.Policy = policy,
                                        .ReadLine =
                                            [&](const std::string&) {
                                                // Runs on the prompt thread, once for each question
                                                // under Ask. front() needs an element, so such a
                                                // test must supply one entry per question, with
                                                // nullopt for the end of input.
                                                auto line = typed.front();
                                                typed.pop_front();
                                                return line;
                                            },
                                        .Open = open,
                                        .Print = false});
    });
    (void)zem::Write(service.Get(), R"({"status":{"interfaces":[]}})");
    (void)zem::Write(service.Get(), "not json");
    // IDs count from 1 in the order sent. The loop must first get past a report without interfaces
    // and a message that is not JSON, so any answer shows that neither stopped it.
    for (int n = 1; n <= questions; n++)
        (void)zem::Write(service.Get(), platform::json::Marshal(network::ToCompositor{
                                            .Ask = network::Question{.ID = uint32_t(n), .App = "Web"}}));
    std::vector<network::Answer> out;
    std::array<uint8_t, 1024> buf;
    // A failed read adds nothing, so a missing answer shows up as a shorter list in the caller's
    // comparison.
    auto take = [&] {
        auto got = zem::ReadMsgWait(service.Get(), buf, {});
        if (!got) return;
        out.push_back(platform::json::Unmarshal<network::Answer>(
                          std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes))
                          .value());
    };
    // The policy's own answers are read before any later ones are sent, which fixes the order of
    // the result.
    for (int n = 0; n < answered; n++) take();
    for (auto [id, allow] : later) {
        // The question is open once the prompt that nobody answered is over.
        EXPECT_TRUE(open->WaitOpen(id, platform::After(std::chrono::seconds(10))));
        // An ID that was never asked must fail and leave the real question open for the next line.
        EXPECT_FALSE(open->Answer(id + 100, allow));
        EXPECT_TRUE(open->Answer(id, allow));
        EXPECT_FALSE(open->Answer(id, allow));  // answered once only
        take();
    }
    service.Reset();  // the compositor's loop ends
    // ServeNetwork empties the open list just before it returns, so the list may be checked only
    // after the join.
    serving.join();
    EXPECT_TRUE(open->List().empty());
    return out;
}

TEST(NetworkIndicator, AnswersEveryQuestionByThePolicy) {
    using A = std::vector<network::Answer>;
    // Nothing is typed here: under Allow and Deny the line reader is never called.
    EXPECT_EQ(answersFor(AnswerPolicy::Allow, {}, 2, 2), (A{{1, true}, {2, true}}));
    EXPECT_EQ(answersFor(AnswerPolicy::Deny, {}, 2, 2), (A{{1, false}, {2, false}}));
    // A typed "no" is sent to the service as a refusal, unlike the missing line in the next test,
    // which sends nothing.
    EXPECT_EQ(answersFor(AnswerPolicy::Ask, {"y", "no"}, 2, 2), (A{{1, true}, {2, false}}));
}

TEST(NetworkIndicator, AQuestionNobodySawStaysOpenUntilAnswered) {
    using A = std::vector<network::Answer>;
    // The end of input answers nothing; the open question is answered later.
    EXPECT_EQ(answersFor(AnswerPolicy::Ask, {"y", std::nullopt}, 2, 1, {{2, true}}), (A{{1, true}, {2, true}}));
    // Leave sends nothing by itself, hence 0 awaited answers; the one refusal comes from the later
    // Answer call.
    EXPECT_EQ(answersFor(AnswerPolicy::Leave, {}, 1, 0, {{1, false}}), (A{{1, false}}));
}

}  // namespace
}  // namespace host::compositor
