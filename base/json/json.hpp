#pragma once
// The strict JSON reader and the writers shared by every part of the host.
//
// The reader takes one whole document and answers a value or a fault text of the form
// "{description} at line {line} column {column}". Lines count from 1; the column counts bytes from
// the start of the line, so an empty text fails at line 1 column 0. Arrays and objects nest at most
// 127 levels deep. Objects keep the last of repeated keys. Integers without fraction or exponent are
// held as unsigned, else signed 64-bit values; anything else, and integers too large for both, as
// double. "-0" reads as the double -0.0.
//
// The writers put object members in ascending byte order of their keys (the order nlohmann's
// default object keeps), escape only the quotation mark, the backslash and control characters, and
// write every other character as its UTF-8 bytes. Doubles are written in their shortest form that
// reads back to the same value, with ".0" on whole numbers and null for non-finite values.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ombrix::json {

using Value = nlohmann::json;

// Reads one whole JSON document; white space may stand around the value, nothing else.
Result<Value> parse(std::string_view text);

// Compact form: no white space between tokens.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Pretty form: two spaces of indentation per level, one member or element per line, ": " after
// keys, empty arrays and objects as [] and {}.
std::string write_pretty(const Value& value);

// Appends a JSON string literal holding `text`.
void write_string(std::string& out, std::string_view text);

// Appends a double the way the writers write it ("1.0", "1.5e300", "null" when not finite).
void write_float(std::string& out, double value);
std::string format_float(double value);

// The first text in a value, a string or an object's key, that isn't valid UTF-8; null when all are.
const std::string* find_not_utf8(const Value& value);

// The value with every string and key that isn't valid UTF-8 in its shown form (utf8::shown), so
// that it can be written for a page; valid texts stay as they are.
Value shown(const Value& value);

// The text between double quotes with quotation marks, backslashes, control characters, characters
// that do not print and combining marks escaped (\", \\, \t, \r, \n, \0, \u{hex}); the form in which
// fault texts quote a string that was read.
std::string debug_quote(std::string_view text);

// How fault texts name a value that was read: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& value);

// The fault texts that record reading gives, for feature code that checks more than types.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

}  // namespace ombrix::json
