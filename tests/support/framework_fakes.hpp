#pragma once
// Stand-ins for a window, a web view's channels and the answer path, for tests of command code that run
// without a display. They record what the command did so a test can assert on it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/invoke.hpp"

namespace ombrix::framework::testing {

class FakeWindow : public WindowHandle {
public:
    explicit FakeWindow(std::string label) : m_label(std::move(label)) {}
    const std::string& label() const override { return m_label; }
    bool is_open() const override;
    void show() override { record("show"); }
    void hide() override { record("hide"); }
    void set_focus() override { record("set_focus"); }
    void unminimize() override { record("unminimize"); }
    void maximize() override { record("maximize"); }
    void close() override;
    void emit(std::string event, nlohmann::json payload) override;

    // What was done to the window, in order ("show", "close", "emit <event> <payload>").
    std::vector<std::string> actions() const;

private:
    void record(std::string action);
    std::string m_label;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_actions;
    bool m_open = true;
};

class FakeChannels : public ChannelSink {
public:
    FakeChannels() = default;
    // Channels with flow control of `credit` bytes: what is sent stays in flight until take_all().
    explicit FakeChannels(std::size_t credit) : m_credit(credit) {}

    bool send(std::uint32_t channel_id, ChannelMessage message) override;
    bool send(std::uint32_t channel_id, ChannelMessage message, const std::shared_ptr<ChannelFlow>& flow) override;
    std::shared_ptr<ChannelFlow> flow(std::uint32_t channel_id) override;
    // Makes every later send fail, as when the web view is gone.
    void close();
    std::vector<std::pair<std::uint32_t, ChannelMessage>> messages() const;
    // The page takes everything sent on the channel so far.
    void take_all(std::uint32_t channel_id);

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::uint32_t, ChannelMessage>> m_messages;
    bool m_open = true;
    std::optional<std::size_t> m_credit;
    struct Flowing {
        std::shared_ptr<ChannelFlow> flow;
        std::uint64_t sent = 0, taken = 0;
    };
    std::map<std::uint32_t, Flowing> m_flows;
};

// Where a test call's answer lands.
class AnswerBox {
public:
    void put(Answer answer);
    // Waits at most `timeout` for the answer. The default is the tests' bound for work on a loaded
    // machine (kWorkLimit of tests/support/limits.hpp): a test that gave up sooner would end while the
    // command still runs on what it set up.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;
    std::optional<Answer> peek() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ready;
    std::optional<Answer> m_answer;
};

struct TestCallParts {
    std::string name;
    Payload payload = nlohmann::json::object();
    Headers headers;
    std::shared_ptr<WindowHandle> window = std::make_shared<FakeWindow>("main");
    std::shared_ptr<ChannelSink> channels = std::make_shared<FakeChannels>();
    AppHandle* app = nullptr;
    const StateRegistry* states = nullptr;
};

struct TestCall {
    CommandCall call;
    std::shared_ptr<AnswerBox> answer;
};

// Builds a call whose answer (including the rejection of a dropped call) lands in `answer`.
TestCall make_test_call(TestCallParts parts);

}  // namespace ombrix::framework::testing
