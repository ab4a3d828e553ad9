#pragma once
// The text rules of Gradle build files and of the simulation's output: lines, Unicode whitespace, and
// the letters and numbers a module name may hold. Character properties come from ICU, so they follow
// the Unicode tables rather than the C library's locale.

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::simulator {

// Unicode White_Space.
bool is_white_space(char32_t c);

// The lines of a text: split at every line feed, a carriage return directly before a line feed being
// part of the line ending; a final line feed ends the last line, and an empty text has no lines.
// Expects valid UTF-8 only as far as the other helpers do; it splits bytes.
std::vector<std::string_view> split_lines(std::string_view text);

// The text without its leading whitespace.
std::string_view trim_start(std::string_view text);

// The text with every whitespace character removed.
std::string remove_white_space(std::string_view text);

// Whether the text holds a character that isn't whitespace.
bool has_non_white_space(std::string_view text);

// The text without whitespace, "(", ")" and ";" at either end.
std::string_view trim_list_item(std::string_view text);

// Non-empty and only Unicode alphabetic or numeric characters, "-" and "_".
bool is_module_name(std::string_view text);

}  // namespace ombrix::simulator
