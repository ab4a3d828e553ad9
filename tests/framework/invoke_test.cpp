/*
 * Checks how a command call is settled and how its arguments are read, with no web view behind it.
 * make_test_call gives two halves: the call, through which a command answers, reads headers and
 * state and opens channels, and a box that receives the answer. The tests act on the call first
 * and then look in the box with wait() or peek(). A call settles once, by an answer, by its page
 * leaving or by being dropped, and whatever comes after that is turned away.
 */
#include "framework/invoke.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/framework_fakes.hpp"

using namespace ombrix::framework;
using namespace ombrix::framework::testing;

TEST(CommandCall, AnswersOnceAndIgnoresLaterAnswers) {
    auto [call, box] = make_test_call({.name = "read_file"});
    EXPECT_TRUE(call.answer_json(42));
    EXPECT_FALSE(call.answer_error("late"));
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Json);
    EXPECT_EQ(answer->value, 42);
}

TEST(CommandCall, DroppedUnansweredRejectsTheCall) {
    auto box = [] {
        auto [call, box] = make_test_call({.name = "read_file"});
        return box;  // the call goes away here, unanswered
    }();
    // The call was destroyed before the lambda returned, so its answer must already be in the box
    // and nothing is waited for.
    auto answer = box->peek();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Error);
    EXPECT_EQ(answer->value, std::string(kDroppedText));
}

TEST(CommandCall, ACallWhosePageLeftIsSettledAndItsWorkAskedToStopUnlessAnsweredFirst) {
    auto [left, left_box] = make_test_call({.name = "start_log_url"});
    EXPECT_FALSE(left.page_left().stop_requested());
    EXPECT_TRUE(left.responder()->settle_page_left());
    EXPECT_TRUE(left.page_left().stop_requested());
    // What the work answers afterwards goes nowhere.
    EXPECT_FALSE(left.answer_json(1));
    auto answer = left_box->peek();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Error);
    EXPECT_EQ(answer->value, std::string(kPageLeftText));

    auto [answered, answered_box] = make_test_call({.name = "start_log_url"});
    EXPECT_TRUE(answered.answer_json(2));
    // The order decides: once answered, the call has nothing left to settle, so the page leaving
    // returns false and requests no stop.
    EXPECT_FALSE(answered.responder()->settle_page_left());
    EXPECT_FALSE(answered.page_left().stop_requested());
    EXPECT_EQ(answered_box->peek()->value, 2);
}

TEST(CommandCall, AnswersFromAnotherThread) {
    auto [call, box] = make_test_call({.name = "read_log"});
    // The call moves into the thread's closure, so it is answered and destroyed there, while the
    // box stays with the test.
    std::thread([call = std::move(call)] { call.answer_raw({1, 2, 3}); }).join();
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Raw);
    EXPECT_EQ(answer->bytes, (Bytes{1, 2, 3}));
}

TEST(CommandCall, FindsHeadersWithoutRegardToCase) {
    auto [call, box] = make_test_call({.name = "sftp_write", .payload = Bytes{7}, .headers = {{"ombrix-path", "a%20b"}}});
    EXPECT_EQ(call.header("Ombrix-Path"), "a%20b");
    EXPECT_FALSE(call.header("ombrix-folder"));
    EXPECT_TRUE(call.is_raw());
    EXPECT_EQ(call.take_bytes(), Bytes{7});
}

TEST(CommandCall, MissingStateNamesTheArgumentAndCommand) {
    struct Counter { int n = 0; };
    StateRegistry states;
    auto [call, box] = make_test_call({.name = "lock_sync", .states = &states});
    EXPECT_EQ(call.state<Counter>("lock").error(), missing_state_text("lock", "lock_sync"));
    // The same lookup succeeds once the registry manages a Counter, and it reaches that very
    // object: n is the 5 set here.
    states.manage<Counter>().n = 5;
    auto [call2, box2] = make_test_call({.name = "lock_sync", .states = &states});
    EXPECT_EQ((*call2.state<Counter>("lock"))->n, 5);
}

TEST(Channel, ReadsOnlyWellFormedChannelArguments) {
    struct Case { nlohmann::json value; std::optional<std::uint32_t> id; };
    // An id must fill the rest of the text and fit 32 bits: 4294967295 is the largest accepted,
    // and one more is refused, not wrapped round to 0.
    const Case cases[] = {
        {"__CHANNEL__:7", 7u},          {"__CHANNEL__:4294967295", 4294967295u},
        {"__CHANNEL__:4294967296", {}}, {"__CHANNEL__:", {}},
        {"__CHANNEL__:1x", {}},         {7, {}},
        {"channel:7", {}},
    };
    for (const auto& [value, id] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(channel_id_of(value), id);
    }
}

TEST(Channel, SendFailsOnceTheViewIsGone) {
    auto channels = std::make_shared<FakeChannels>();
    auto [call, box] = make_test_call({.name = "start_log_url", .channels = channels});
    auto sender = call.channel(3);
    EXPECT_TRUE(sender.send(nlohmann::json{{"event", "started"}}));
    channels->close();
    EXPECT_FALSE(sender.send(Bytes{1}));
    // The refused send left no trace, so the one message is the send before close().
    ASSERT_EQ(channels->messages().size(), 1u);
    EXPECT_EQ(channels->messages()[0].first, 3u);
}
