/*
 * Turns the matched arguments of one agent subcommand into a JSON input, sends it over the bridge
 * and writes the answer. run_agent_cli drives the steps in order: build_input merges the --json
 * object with the property flags, cli_run_action makes the call, and render_outcome turns the
 * reply or the error into text for the two streams and an exit code. Errors travel as Result
 * values, so a bad input skips the call yet is rendered like a failed one.
 */
#include "src/agent/cli/runner.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"
#include "src/agent/blocking_run.hpp"
#include "src/agent/bridge/render.hpp"
#include "src/agent/flags.hpp"

namespace ombrix::agent::cli {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// No command takes input anywhere near this large; a source without end (a device, a stream that
// never closes) is cut off here instead of filling the memory.
constexpr std::size_t kMaxJsonInput = std::size_t(64) << 20;

// Reads in chunks until fread gives 0. The size is tested before each append, so the text never
// grows past the limit, and an input of exactly 64 MiB still passes.
Result<std::string> read_all(FILE* stream) {
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        if (text.size() + n > kMaxJsonInput) return fail(fmt::format("the input is larger than {} MiB", kMaxJsonInput >> 20));
        text.append(buffer, n);
    }
    // fread gives 0 both at the end and on a fault; only this test tells them apart, and a fault
    // discards what was already read.
    if (std::ferror(stream)) return fail(last_os_text());
    return text;
}

// The JSON text of the --json value: standard input for "-", a file for "@path", else the value.
Result<std::string> json_option_text(const std::string& value) {
    // Neither "-" nor a leading "@" can hide a usable inline value, because the text of a JSON
    // object starts with "{" or white space.
    if (value == "-") {
        auto text = read_all(stdin);
        if (!text) return fail(fmt::format("Couldn't read standard input: {}", text.error()));
        if (utf8::find_error(*text)) return fail(fmt::format("Couldn't read standard input: {}", kNotUtf8));
        return text;
    }
    if (value.starts_with('@')) {
        std::string path = value.substr(1);
        errno = 0;
        // A bare "@" leaves an empty path: fopen is not called and the report uses ENOENT. The
        // unique_ptr closes the file on every return below and does not call fclose on null.
        std::unique_ptr<FILE, int (*)(FILE*)> file(path.empty() ? nullptr : std::fopen(path.c_str(), "rbe"), std::fclose);
        if (!file) return fail(fmt::format("Couldn't read {}: {}", path, os_text(path.empty() ? ENOENT : errno)));
        auto text = read_all(file.get());
        if (!text) return fail(fmt::format("Couldn't read {}: {}", path, text.error()));
        if (utf8::find_error(*text)) return fail(fmt::format("Couldn't read {}: {}", path, kNotUtf8));
        return text;
    }
    return value;
}

// The kind selects which alternative of the variant is read, so the parser must have stored the
// value under the same kind; a mismatch makes std::get throw std::bad_variant_access.
json to_json(const ValueKind& kind, const ArgValue& value) {
    switch (kind.type) {
        case ValueKind::Type::boolean: return std::get<bool>(value);
        case ValueKind::Type::integer: return std::get<int64_t>(value);
        case ValueKind::Type::number: {
            double number = std::get<double>(value);
            // JSON has no form for infinity or NaN, so such a number becomes null.
            return std::isfinite(number) ? json(number) : json(nullptr);
        }
        default: return std::get<std::string>(value);
    }
}

// Gives an empty string both for an absent option and for an empty value; callers that must tell
// these apart ask has() first.
std::string text_of(const Matches& values, const std::string& id) {
    const auto* given = values.get(id);
    return given && !given->empty() ? std::get<std::string>(given->front()) : std::string();
}

}  // namespace

// A list flag given once still yields an array: 3 becomes [3], not 3. Without list, the values
// must not be empty, since front() is read unchecked.
json flag_input_value(const ValueKind& kind, bool list, const std::vector<ArgValue>& values) {
    if (!list) return to_json(kind, values.front());
    json array = json::array();
    for (const auto& value : values) array.push_back(to_json(kind, value));
    return array;
}

// The --json object is the base and the flags are laid over it, so a flag wins over the same
// member: {"limit":5,"title":"a"} with a limit flag of 9 gives {"limit":9,"title":"a"}.
Result<json> build_input(const Command& command, const Matches& values) {
    json input = json::object();
    if (values.has("json")) {
        std::string text = TRY(json_option_text(text_of(values, "json")));
        auto parsed = ombrix::json::parse(text);
        if (!parsed) return fail(fmt::format("--json isn't valid JSON: {}", parsed.error()));
        if (!parsed->is_object()) return fail("--json must be a JSON object");
        input = std::move(*parsed);
    }
    auto properties = command.input_schema().find("properties");
    if (properties == command.input_schema().end() || !properties->is_object()) return input;
    for (const auto& [name, property] : properties->items()) {
        // These are the same two tests define_property_flag makes, so a property that has no flag
        // is passed over here and keeps whatever --json gave it.
        auto value_schema = flag_value_schema(property);
        if (!value_schema) continue;
        auto kind = schema_value_kind(value_schema->schema);
        if (!kind) continue;
        // Matches are looked up by the property name, which is the flag's id, not by its
        // hyphenated long name. A flag that was not given leaves the --json member untouched.
        const auto* given = values.get(name);
        if (!given || given->empty()) continue;
        input[name] = flag_input_value(*kind, value_schema->list, *given);
    }
    return input;
}

// Settings, command and values are held by reference across the suspension, so the caller must
// keep them alive until the coroutine finishes. For a bridge command the input and the window
// option are not used.
asio::awaitable<Result<bridge::Reply>> cli_run_action(const bridge::BridgeSettings& settings, const Command& command,
                                                      const Matches& values, json input) {
    if (command.bridge) co_return co_await bridge::bridge_window_list(settings);
    std::optional<std::string> window;
    if (values.has("window")) window = text_of(values, "window");
    co_return co_await bridge::bridge_call(settings, command.name, std::move(input), std::move(window));
}

// An error leaves standard output empty and gives code 1, in JSON mode too. A JSON success without
// a result writes nothing and still gives code 0.
Output render_outcome(const Result<bridge::Reply>& outcome, bool json_output) {
    // Summaries and errors may quote what a window holds; only the JSON form carries it unescaped.
    if (!outcome) return {"", utf8::escape_controls(outcome.error()) + "\n", 1};
    Output output;
    if (json_output) {
        if (outcome->result) output.out = ombrix::json::write_pretty(*outcome->result) + "\n";
        return output;
    }
    output.out = utf8::escape_controls(outcome->summary) + "\n";
    if (outcome->result)
        for (const auto& line : bridge::render_value_lines(*outcome->result)) output.out += line + "\n";
    return output;
}

int run_agent_cli(const std::string& group, const std::string& action, const Matches& values) {
    const AgentApi& api = agent_api();
    const Command* command = nullptr;
    for (const auto& candidate : api.commands) {
        auto [g, a] = split_command_name(candidate.name);
        if (g == group && a == action) {
            command = &candidate;
            break;
        }
    }
    // The group and action are expected to name an existing command, so a miss is a programming
    // error and ends the process instead of giving an exit code.
    if (!command) {
        std::fputs("subcommands come from the commands\n", stderr);
        std::abort();
    }

    auto run = [&](json input) -> Result<bridge::Reply> {
        auto settings = bridge::default_bridge_settings();
        return run_blocking(cli_run_action(settings, *command, values, std::move(input)),
                            console_worker_count(kAgentCommandWorkers));
    };
    auto input = build_input(*command, values);
    // The input is moved out only when it was built; otherwise its error takes the place of the
    // bridge's answer.
    Result<bridge::Reply> outcome = input ? run(std::move(*input)) : fail(input.error());

    bool json_output = values.has("json-output");
    Output output = render_outcome(outcome, json_output);
    // Lengths are passed explicitly, so a zero byte does not cut the output short. Flushing
    // standard output first keeps the order when both streams go to one terminal.
    std::fwrite(output.out.data(), 1, output.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(output.err.data(), 1, output.err.size(), stderr);
    std::fflush(stderr);
    return output.code;
}

}  // namespace ombrix::agent::cli
