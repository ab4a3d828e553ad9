#pragma once
// The one glob matcher of the plugins' scopes.

#include <string_view>

namespace ombrix::plugins {

// Which characters are wildcards: `*` (any run of characters, empty included) always, `?` (any one
// character) only where a scope's patterns give it that meaning.
enum class Wildcards { Star, StarAndQuestion };

// Matches the whole text. Both positions only move forward, with one remembered star to fall back to,
// so the cost stays linear in practice and nothing recurses.
bool glob_match(std::string_view pattern, std::string_view text, Wildcards wildcards = Wildcards::Star);

}  // namespace ombrix::plugins
