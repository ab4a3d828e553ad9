/*
 * Decides whether a whole text fits a glob; `/` gets no special treatment, so a caller that wants
 * a star kept within one component splits the path first.
 */
#include "framework/plugins/glob/glob.hpp"

namespace ombrix::plugins {

bool glob_match(std::string_view pattern, std::string_view text, Wildcards wildcards) {
    bool question = wildcards == Wildcards::StarAndQuestion;
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] != '*' && ((question && pattern[p] == '?') || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // The star takes one more character and the rest starts again: `*ab` on `aab` fails at
            // t = 1, then matches from there.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace ombrix::plugins
