#include "src/agent/json_text.hpp"

#include <fmt/format.h>

namespace ombrix::agent {

namespace {

constexpr int kMaxDepth = 127;

// Line and column of the byte at `offset`, counted the way the rest of the program reports reader
// faults: lines from 1, columns from 1 at the first character of a line (0 before any character).
std::pair<size_t, size_t> position_of(std::string_view text, size_t offset) {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

std::string located(std::string_view description, std::string_view text, size_t offset) {
    auto [line, column] = position_of(text, offset);
    return fmt::format("{} at line {} column {}", description, line, column);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && is_space(text[first])) ++first;
    if (first == text.size()) return fail(located("EOF while parsing a value", text, text.size()));
    // A byte-order mark is not white space; the text does not start a value there.
    if (text.substr(first).starts_with("\xEF\xBB\xBF")) return fail(located("expected value", text, first + 1));

    // Nesting is bounded before the value is built, so a hostile line cannot exhaust the stack.
    int depth = 0;
    bool in_string = false;
    for (size_t i = first; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return fail(located("recursion limit exceeded", text, i + 1));
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }

    try {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& error) {
        size_t offset = error.byte == 0 ? 0 : error.byte - 1;
        std::string_view what = error.what();
        std::string description = "expected value";
        if (offset >= text.size()) description = "EOF while parsing a value";
        else if (what.find("expected end of input") != std::string_view::npos) description = "trailing characters";
        return fail(located(description, text, offset + 1));
    }
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_json(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ombrix::agent
