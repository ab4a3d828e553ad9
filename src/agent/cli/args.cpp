/*
 * Parses command-line words against a tree of CommandSpec and renders the matching help and error
 * texts. parse_command_line starts parse_level at the top command; on a subcommand's name
 * parse_level calls itself with the remaining words and a nested Matches, so the results mirror
 * the command tree. Option texts go through check_value, which turns them into typed values. Path
 * lists the commands from the top to the current one, which gives usage lines and help their full
 * command name. The first error, help request or version request ends parsing with a ParseStop,
 * and the values gathered until then are dropped.
 */
#include "src/agent/cli/args.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <expected>
#include <limits>

#include <fmt/format.h>

namespace ombrix::agent::cli {

// Looks only at this level; a subcommand's values are in its own Matches. After a successful
// parse, null means the argument was not given, and a list that is found holds at least one value.
const std::vector<ArgValue>* Matches::get(const std::string& id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
}

namespace {

using Path = std::vector<const CommandSpec*>;

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string command_path(const Path& path) {
    std::string text;
    for (const auto* command : path) {
        if (!text.empty()) text += ' ';
        text += command->name;
    }
    return text;
}

std::string usage(const Path& path) {
    const CommandSpec& command = *path.back();
    std::string name = command_path(path);
    // Such a command can be called in two ways, so it gets two usage lines. The seven spaces place
    // the second under the first, which follows "Usage: ".
    if (command.positional && !command.subcommands.empty())
        return fmt::format("{} [OPTIONS] [{}]\n       {} <COMMAND>", name, command.positional->value_name, name);
    if (!command.subcommands.empty())
        return fmt::format("{} {}", name, command.subcommand_required ? "<COMMAND>" : "[COMMAND]");
    return fmt::format("{} [OPTIONS]", name);
}

// Help and error messages both take an option's spelling from here, so they name it the same way.
std::string option_display(const OptionSpec& option) {
    switch (option.count) {
        case OptionSpec::Count::flag: return "--" + option.long_name;
        case OptionSpec::Count::one: return fmt::format("--{} <{}>", option.long_name, option.value_name);
        case OptionSpec::Count::none_or_one: return fmt::format("--{} [<{}>]", option.long_name, option.value_name);
        case OptionSpec::Count::one_or_more: return fmt::format("--{} <{}>...", option.long_name, option.value_name);
    }
    return option.long_name;
}

// An empty result means the kind has no fixed set of values; render_help then leaves out the list.
std::vector<std::string> possible_values(const ValueKind& kind) {
    if (kind.type == ValueKind::Type::boolean) return {"true", "false"};
    if (kind.type == ValueKind::Type::enumeration) return kind.values;
    return {};
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += separator;
        text += items[i];
    }
    return text;
}

// The message comes without the "error: " prefix, which is added here. The text is kept off
// standard output and carries code 2.
ParseStop usage_error(const Path& path, const std::string& message) {
    return {fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage(path)),
            false, 2};
}

// Integer text: an optional sign, then decimal digits, within the signed 64-bit range.
std::expected<int64_t, std::string> parse_integer(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    bool negative = text[0] == '-';
    std::string_view digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    // from_chars would stop at the first other character and still report success, and its end
    // position is not looked at below, so the digits are checked beforehand.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected("invalid digit found in string");
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative range reaches one further than the positive one: 9223372036854775808 is allowed
    // after a minus sign and too large without it.
    uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                              : uint64_t(std::numeric_limits<int64_t>::max());
    // The range error needs its own test because from_chars leaves magnitude at 0 when the digits
    // exceed even 64 unsigned bits.
    if (error == std::errc::result_out_of_range || magnitude > limit)
        return std::unexpected(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    // The negation is done in unsigned arithmetic, which wraps: for the magnitude
    // 9223372036854775808 it gives the same bits, and the cast reads them as the smallest int64_t.
    // Negating a signed value could overflow there.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    // The size test comes first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Decimal floating-point text: sign, digits with an optional fraction, an optional exponent, or the
// words for infinity and not-a-number in any letter case.
std::expected<double, std::string> parse_number(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse float from empty string");
    // from_chars accepts no leading plus sign, so the sign is split off here and applied to the
    // result at the end.
    std::string_view body = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    bool negative = text[0] == '-';
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    size_t i = 0, digits = 0;
    auto is_digit = [&](size_t at) { return at < body.size() && body[at] >= '0' && body[at] <= '9'; };
    while (is_digit(i)) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (is_digit(i)) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // a lone sign do not.
    if (digits == 0) return std::unexpected("invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        // An exponent mark must be followed by a digit: "1e" and "1e+" are refused here, where
        // from_chars would read just the 1.
        if (!is_digit(i)) return std::unexpected("invalid float literal");
        while (is_digit(i)) ++i;
    }
    // The whole text must have been used up; "1.5x" stops at the x and is refused.
    if (i != body.size()) return std::unexpected("invalid float literal");
    double value = 0;
    // from_chars rounds to nearest and answers out of range for overflow and underflow; the text is
    // valid, so those become an infinity or zero as the decimal value rounds.
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        bool tiny = false;
        // A value that underflows has a large negative exponent; everything else overflowed.
        auto e = body.find_first_of("eE");
        if (e != std::string_view::npos && body.substr(e + 1).starts_with('-')) tiny = true;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    // Negating a zero keeps the sign, so "-0" gives negative zero.
    return negative ? -value : value;
}

// Converts one text to the option's kind. The error is a complete message naming the text and the
// option, ready for usage_error.
std::expected<ArgValue, std::string> check_value(const OptionSpec& option, const std::string& text) {
    auto invalid = [&](const std::string& reason) {
        return std::unexpected(fmt::format("invalid value '{}' for '{}': {}", text, option_display(option), reason));
    };
    auto not_possible = [&] {
        return std::unexpected(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", text,
                                           option_display(option), joined(possible_values(option.kind), ", ")));
    };
    switch (option.kind.type) {
        case ValueKind::Type::boolean:
            if (text == "true") return ArgValue(true);
            if (text == "false") return ArgValue(false);
            return not_possible();
        case ValueKind::Type::integer: {
            auto value = parse_integer(text);
            if (!value) return invalid(value.error());
            return ArgValue(*value);
        }
        case ValueKind::Type::number: {
            auto value = parse_number(text);
            if (!value) return invalid(value.error());
            return ArgValue(*value);
        }
        case ValueKind::Type::string: return ArgValue(text);
        case ValueKind::Type::enumeration:
            if (std::find(option.kind.values.begin(), option.kind.values.end(), text) == option.kind.values.end())
                return not_possible();
            return ArgValue(text);
    }
    return ArgValue(text);
}

bool takes_negative_numbers(const OptionSpec& option) {
    return option.kind.type == ValueKind::Type::integer || option.kind.type == ValueKind::Type::number;
}

// Whether a following word can be an option's value rather than an option of its own.
bool can_be_value(const OptionSpec& option, const std::string& word) {
    // A lone "-" and an empty word count as values. With a numeric option any word with a single
    // dash does too: "-5" is taken, and so is "-x", which check_value then refuses. A word that
    // starts with "--" is not taken from the following words; it has to be attached with "=".
    if (word == "-" || !word.starts_with('-')) return true;
    return takes_negative_numbers(option) && !word.starts_with("--");
}

// The pointer leads into the caller's spec tree, and Path keeps such pointers, so the tree must
// stay in place and unchanged while parsing runs.
const CommandSpec* find_subcommand(const CommandSpec& command, const std::string& name) {
    for (const auto& sub : command.subcommands)
        if (sub.name == name) return &sub;
    return nullptr;
}

// Help that was asked for goes to standard output with code 0; help shown in place of a missing
// subcommand stays off it with code 2.
ParseStop help_stop(const Path& path, bool long_form, bool to_stdout) {
    return {render_help(path, long_form), to_stdout, to_stdout ? 0 : 2};
}

// The help subcommand: the words after it name the command whose help is shown.
ParseStop help_subcommand(Path path, const std::vector<std::string>& args, size_t i) {
    // Each word goes one level deeper, so an unknown word is reported with the usage of the last
    // command that was found. With no words left, the current command's own help is shown.
    for (; i < args.size(); ++i) {
        const CommandSpec* sub = find_subcommand(*path.back(), args[i]);
        if (!sub) return usage_error(path, fmt::format("unrecognized subcommand '{}'", args[i]));
        path.push_back(sub);
    }
    return help_stop(path, true, true);
}

// Parses the words from index i for the last command in path. An empty result means all words were
// accepted and matches is filled; otherwise the ParseStop says what to print. Once a subcommand is
// found, the remaining words belong to it, so an option of the outer command has to come before
// the subcommand's name.
std::optional<ParseStop> parse_level(Path& path, const std::vector<std::string>& args, size_t i, Matches& matches) {
    const CommandSpec& command = *path.back();
    bool options_ended = false;
    bool positional_given = false;
    const size_t first = i;
    while (i < args.size()) {
        const std::string& word = args[i++];
        // Only the first "--" is a separator. After it, words are no longer read as options or
        // subcommands, so a positional value may start with a dash or equal a subcommand's name.
        if (!options_ended && word == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && word.starts_with("--")) {
            std::string name = word.substr(2);
            std::optional<std::string> attached;
            // The split is at the first "=", so "--name=a=b" attaches "a=b". "--name=" attaches an
            // empty text, which still counts as a given value.
            if (auto eq = name.find('='); eq != std::string::npos) {
                attached = name.substr(eq + 1);
                name.resize(eq);
            }
            // This ends parsing at once, so mistakes in later words go unreported, while an
            // earlier one has already stopped the parse.
            if (name == "help" && !attached) return help_stop(path, true, true);
            if (name == "version" && command.version && !attached)
                return ParseStop{fmt::format("{} {}\n", command.name, *command.version), true, 0};
            auto option = std::find_if(command.options.begin(), command.options.end(),
                                       [&](const OptionSpec& o) { return o.long_name == name; });
            if (option == command.options.end())
                return usage_error(path, fmt::format("unexpected argument '{}' found", word));
            // This creates the entry before a value is known. Each path below either adds a value
            // or ends with an error, so no empty list is left after a successful parse.
            auto& slot = matches.values[option->id];
            if (!slot.empty() && option->count != OptionSpec::Count::one_or_more)
                return usage_error(path, fmt::format("the argument '{}' cannot be used multiple times",
                                                     option_display(*option)));
            std::vector<std::string> texts;
            switch (option->count) {
                case OptionSpec::Count::flag:
                    if (attached)
                        return usage_error(path, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                             *attached, option_display(*option)));
                    slot.emplace_back(std::in_place_type<bool>, true);
                    continue;
                case OptionSpec::Count::one:
                    if (attached) texts.push_back(*attached);
                    else if (i < args.size() && can_be_value(*option, args[i])) texts.push_back(args[i++]);
                    break;
                // The option given bare stands for the text "true", which check_value examines as
                // if it had been typed. The next word is taken whenever can_be_value allows it,
                // even if it names a subcommand.
                case OptionSpec::Count::none_or_one:
                    if (attached) texts.push_back(*attached);
                    else if (i < args.size() && can_be_value(*option, args[i])) texts.push_back(args[i++]);
                    else texts.push_back("true");
                    break;
                // Takes words up to the next one that cannot be a value, and repeated uses add to
                // the same list: "--name a b --name=c" gives a, b and c. An attached value stands
                // alone, without the words after it.
                case OptionSpec::Count::one_or_more:
                    if (attached) texts.push_back(*attached);
                    else
                        while (i < args.size() && can_be_value(*option, args[i])) texts.push_back(args[i++]);
                    break;
            }
            if (texts.empty())
                return usage_error(path, fmt::format("a value is required for '{}' but none was supplied",
                                                     option_display(*option)));
            for (const auto& text : texts) {
                auto value = check_value(*option, text);
                if (!value) return usage_error(path, value.error());
                slot.push_back(std::move(*value));
            }
            continue;
        }
        // The size test lets a lone "-" through as an ordinary word.
        if (!options_ended && word.size() > 1 && word.starts_with('-')) {
            if (word == "-h") return help_stop(path, false, true);
            if (word == "-V" && command.version)
                return ParseStop{fmt::format("{} {}\n", command.name, *command.version), true, 0};
            // No other short options exist, so a positional value such as "-5" needs "--" before
            // it.
            return usage_error(path, fmt::format("unexpected argument '{}' found", word));
        }
        // A word: a subcommand first, then the positional argument.
        if (!options_ended && !command.subcommands.empty()) {
            const CommandSpec* sub = find_subcommand(command, word);
            if (sub) {
                // positional_given is set only where command.positional has a value, so it can be
                // dereferenced in the message.
                if (positional_given)
                    return usage_error(path, fmt::format("the subcommand '{}' cannot be used with '[{}]'", word,
                                                         command.positional->value_name));
                matches.subcommand = sub->name;
                matches.sub = std::make_unique<Matches>();
                // command stays valid when path grows, because it refers to the spec itself and
                // not to an element of the vector.
                path.push_back(sub);
                return parse_level(path, args, i, *matches.sub);
            }
            // Reached only if no subcommand has this name, so a command's own "help" would come
            // first.
            if (word == "help") return help_subcommand(path, args, i);
        }
        // With both subcommands and a positional argument, a mistyped subcommand lands here as the
        // positional value, unless its check refuses it.
        if (command.positional && !positional_given) {
            const auto& positional = *command.positional;
            // The check is optional and answers with a reason when it refuses the word. The word
            // is stored as text, without going through check_value.
            if (positional.check)
                if (auto reason = positional.check(word))
                    return usage_error(path, fmt::format("invalid value '{}' for '[{}]': {}", word,
                                                         positional.value_name, *reason));
            matches.values[positional.id].push_back(word);
            positional_given = true;
            continue;
        }
        if (!command.subcommands.empty() && !positional_given)
            return usage_error(path, fmt::format("unrecognized subcommand '{}'", word));
        return usage_error(path, fmt::format("unexpected argument '{}' found", word));
    }
    if (command.subcommand_required && matches.subcommand.empty()) {
        // A group given alone shows its help, as an error.
        if (i == first) return help_stop(path, false, false);
        return usage_error(path, "a subcommand is required but one was not provided");
    }
    return std::nullopt;
}

// The early return also keeps the subtraction from wrapping around for text longer than width.
// Width is counted in bytes.
std::string pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The right column starts two spaces after the longest left cell: next to "-V, --version" with 13
// characters, "-h, --help" with 10 is padded by three. A row without right text gets no padding,
// so its line has no trailing spaces, but it still counts towards the width.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    for (const auto& [left, right] : rows) {
        if (right.empty()) out += fmt::format("  {}\n", left);
        else out += fmt::format("  {}  {}\n", pad(left, width), right);
    }
}

}  // namespace

// Builds the help of the last command in path. The help word, -h and -V are recognised by
// parse_level and not listed in the spec, so their rows are added by hand and must be kept in step
// with it.
std::string render_help(const Path& path, bool long_form) {
    const CommandSpec& command = *path.back();
    std::string out;
    // Long help falls back to the short description when there is no long one.
    const std::string& about = long_form && !command.long_about.empty() ? command.long_about : command.about;
    if (!about.empty()) out += about + "\n\n";
    out += fmt::format("Usage: {}\n", usage(path));

    if (!command.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& sub : command.subcommands) rows.emplace_back(sub.name, sub.about);
        rows.emplace_back("help", std::string(kHelpAbout));
        out += "\nCommands:\n";
        append_table(out, rows);
    }
    if (command.positional) {
        out += "\nArguments:\n";
        append_table(out, {{fmt::format("[{}]", command.positional->value_name), command.positional->help}});
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& option : command.options) {
        std::string help = option.help;
        auto values = possible_values(option.kind);
        if (!values.empty()) {
            if (!help.empty()) help += ' ';
            help += fmt::format("[possible values: {}]", joined(values, ", "));
        }
        // The four spaces stand in for "-h, ", so the long names line up in one column.
        rows.emplace_back("    " + option_display(option), help);
    }
    // The hint appears only in short help, and only if the long form has a different description
    // to show.
    bool more = !long_form && !command.long_about.empty() && command.long_about != command.about;
    rows.emplace_back("-h, --help", more ? "Print help (see more with '--help')" : "Print help");
    if (command.version) rows.emplace_back("-V, --version", "Print version");
    out += "\nOptions:\n";
    append_table(out, rows);
    return out;
}

// The words must come without the program's name, since parsing starts at index 0 with top as the
// current command.
ParseOutcome parse_command_line(const CommandSpec& top, const std::vector<std::string>& args) {
    Matches matches;
    Path path{&top};
    if (auto stop = parse_level(path, args, 0, matches)) return *stop;
    return matches;
}

}  // namespace ombrix::agent::cli
