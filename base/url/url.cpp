/*
 * Parses URL text into normalised parts and writes them back as text. Url::parse trims and repairs
 * the input, then UrlParser::run takes it byte by byte through a state machine that fills one Url,
 * borrowing parts from an optional base. Hosts go through parse_host, which separates bracketed
 * IPv6, opaque hosts and domain names; domains are percent-decoded, mapped by IDNA and only then
 * tested for IPv4. Parts are stored already encoded, so href, path and origin just join strings.
 * The libidn2 function table, loaded once on first need, is the only state that outlives a call.
 */
#include "base/url/url.hpp"

#include <algorithm>
#include <array>

#include <dlfcn.h>
#include <idn2.h>

namespace ombrix {

namespace {

// Lies outside the range 0 to 255 of the byte lookups below, so the end of the text can't be
// confused with a byte of it, not even NUL.
constexpr int kEof = -1;

// The text used when a parse fails; each names the first rule the input broke.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomain = "invalid international domain name";
constexpr const char* kBadHostChar = "invalid domain character";

// These tests take an int so that kEof can be passed straight in, where it fails all of them. They
// know ASCII only and don't depend on the locale.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes of multi-byte UTF-8 sequences pass unchanged, so this can run over any text without
// damaging it.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that is_hex accepts; 'B' becomes 'b' - 'a' + 10, which is 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (lower(static_cast<char>(c)) - 'a' + 10); }

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because this form of std::equal reads as many characters from b as
    // a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// The percent-encode sets, as bitmaps over ASCII; every byte above 0x7E is always encoded.
using EncodeSet = std::array<bool, 128>;

// Starts from the base set when there is one, then adds the C0 controls, DEL and the extra
// characters. Being constexpr, it needs the base set to be defined above the set that builds on
// it.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* base = nullptr) {
    EncodeSet set{};
    if (base) set = *base;
    for (int c = 0; c < 0x20; ++c) set[c] = true;
    set[0x7F] = true;
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// None of these sets holds '%', so escapes already in the input are kept as they are: "%20" stays
// "%20" and doesn't become "%2520".
constexpr EncodeSet kC0Set = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`");
constexpr EncodeSet kQuerySet = make_set(" \"#<>");
// The apostrophe is encoded only in the queries of special schemes; State::Query picks between
// this set and kQuerySet.
constexpr EncodeSet kSpecialQuerySet = make_set("'", &kQuerySet);
constexpr EncodeSet kPathSet = make_set("?`{}", &kQuerySet);
constexpr EncodeSet kUserinfoSet = make_set("/:;=@[\\]^|", &kPathSet);

void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
    // The range test guards the lookup, since the table has 128 entries. A space becomes "%20",
    // and the two bytes of "é" become "%C3%A9".
    if (c < 0x80 && !set[c]) {
        out += static_cast<char>(c);
        return;
    }
    constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

std::string encode(std::string_view s, const EncodeSet& set) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". The result can hold any byte, NUL and
// broken UTF-8 included, which is why the callers in this file run repair_utf8 on it.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text; a '%' without two hex digits after it is copied as
        // it stands.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Replaces every malformed UTF-8 sequence with U+FFFD, the way text decoders do, so that the
// parser only ever sees whole code points.
std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += s[i++];
            continue;
        }
        std::size_t len = 0;
        // The allowed range of the second byte. Some lead bytes narrow it: E0 and F0 to shut out
        // overlong forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Continuation bytes on their own and the lead bytes C0, C1 and F5 upwards match no branch
        // above and are replaced one by one.
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Only the longest valid prefix of a broken sequence is consumed, as one replacement.
        std::size_t j = 1;
        // For E2 82 41 the loop stops at j = 2, because 41 is no continuation byte. The two bytes
        // become one U+FFFD and 'A' is then read as itself.
        for (; j < len && i + j < s.size(); ++j) {
            auto t = static_cast<unsigned char>(s[i + j]);
            if (t < (j == 1 ? lo : 0x80) || t > (j == 1 ? hi : 0xBF)) break;
        }
        if (j == len) out.append(s.substr(i, len));
        else out += replacement;
        // j is at least 1 here, so the outer loop moves on even when the second byte is already
        // wrong.
        i += j;
    }
    return out;
}

// Expects a lower-case scheme, as the parser stores it. For these schemes the parser reads '\'
// like '/' and treats the host as a domain name.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Ports equal to the default are dropped while parsing. "file" has no default, so it yields
// nothing, as do unknown schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A letter followed by ':' or '|' ("C:", "c|").
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// The letter must be a whole segment: "C:/x" and "C|" count, "C:x" doesn't.
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Path segments keep their escapes, so a dot may arrive as "%2e" in either case and must still
// count: "/a/%2E%2e/b" becomes "/b".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains are tested after percent-decoding, so a '%' still there came from "%25" or a broken
// escape and is refused. Opaque hosts aren't decoded and may keep theirs.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------------

// Reads one dotted part: decimal, 0-prefixed octal or 0x-prefixed hex. Values past 2^32 are
// clamped, which is enough to fail every range check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix decides the radix: "010" is 8, "0x10" is 16, and "08" is no number at all because
    // 8 is no octal digit. A bare "0x" leaves no digits and reads as 0, while a lone "0" is taken
    // as decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        // With the value held at 2^40 or below, the next multiplication by 16 at most can't
        // overflow 64 bits, however long the part is.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Yields at least one part, even for empty text, so callers may use back(). A trailing dot gives
// an empty last part. The parts are views into the argument, which has to outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// A domain whose last label is a number is meant as an IPv4 address and must parse as one.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." still counts as numeric. Empty text has a single
    // empty part and is no number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // Drops the same single trailing dot that ends_in_number ignores, so both functions judge the
    // same parts.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kBadIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(kBadIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(kBadIpv4);
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kBadIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// --- IPv6 -------------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
    // The pieces start as zeros, and the parser relies on that for those that "::" stands for.
    std::array<std::uint16_t, 8> pieces{};
    int piece = 0;
    // The index just after the "::" gap, or -1 while none has been seen.
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
    if (at(p) == ':') {
        // A leading ':' is valid only as the first half of "::".
        if (at(p + 1) != ':') return fail(kBadIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail(kBadIpv6);
        if (at(p) == ':') {
            // A second "::" would leave the length of both gaps open, so it is refused.
            if (compress != -1) return fail(kBadIpv6);
            ++p;
            // Stepping piece sets aside one zero piece for the gap, so "::" stands for at least
            // one piece and can't follow eight full ones.
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return fail(kBadIpv6);
            // The digits before the '.' were read as hex, so the position goes back to read them
            // again as decimal. Two pieces must still be free, which means piece is at most 6.
            p -= length;
            if (piece > 6) return fail(kBadIpv6);
            int seen = 0;
            while (at(p) != kEof) {
                int v = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return fail(kBadIpv6);
                }
                if (!is_digit(at(p))) return fail(kBadIpv6);
                while (is_digit(at(p))) {
                    int digit = at(p) - '0';
                    if (v == -1) v = digit;
                    else if (v == 0) return fail(kBadIpv6);
                    else v = v * 10 + digit;
                    if (v > 255) return fail(kBadIpv6);
                    ++p;
                }
                // Two decimal numbers share a piece: 192 and 168 give 192 * 256 + 168, which is
                // C0A8. The index moves on after the second and the fourth.
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + v);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail(kBadIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by something, so "1:" fails. In "1::" the second ':'
            // is still there and is handled as the gap on the next turn.
            if (at(p) == kEof) return fail(kBadIpv6);
        } else if (at(p) != kEof) {
            return fail(kBadIpv6);
        }
        pieces[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after the gap to the end. For "1::2" the pieces are 1, 0, 2 with
        // compress 2 and piece 3, so one swap exchanges index 7 with index 2, and zeros fill the
        // middle.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(kBadIpv6);
    }
    return pieces;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // A starting length of 1 leaves a lone zero piece written as "0", and the strict comparison
    // below keeps the first of several equal runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its ':', so one more completes "::"; at
            // index 0 nothing has been written yet.
            out += i == 0 ? "::" : ":";
            // The loop's own step adds the last one, which lands on the first piece after the run.
            i += best_len - 1;
            continue;
        }
        std::string hex;
        unsigned v = pieces[i];
        // A do loop, so that a zero piece still writes one digit.
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- Domains ----------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes well-formed UTF-8 (the caller has repaired it) into code points.
std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length, and the bytes after it are read unchecked; a
        // cut-off sequence would read past the end. "ü" is C3 BC, so 3 << 6 | 3C gives U+00FC.
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

// Punycode (RFC 3492) parameters and bias adaptation, shared by encoding and decoding.
constexpr std::uint32_t kPunyBase = 36, kPunyTmin = 1, kPunyTmax = 26;

// Computes the next bias from the step just coded. Encoder and decoder must call it with the same
// step, count and first flag after each code point, or their digit thresholds drift apart and the
// text no longer decodes.
std::uint32_t puny_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    constexpr std::uint32_t skew = 38, damp = 700;
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kPunyBase - kPunyTmin) * kPunyTmax) / 2) {
        delta /= kPunyBase - kPunyTmin;
        k += kPunyBase;
    }
    return k + (kPunyBase - kPunyTmin + 1) * delta / (delta + skew);
}

std::uint32_t puny_threshold(std::uint32_t k, std::uint32_t bias) {
    // Limits k - bias to the range 1 to 26. The comparisons come before the subtraction because
    // the values are unsigned and would wrap.
    return k <= bias ? kPunyTmin : k >= bias + kPunyTmax ? kPunyTmax : k - bias;
}

// Punycode of one label, without the "xn--" prefix.
Result<std::string> punycode_encode(std::u32string_view input) {
    // ASCII characters are copied first, then the others are coded in rising order of code point,
    // each as the distance from the previous state. "ü" alone gives delta 0xFC - 0x80 = 124, which
    // is written as the digits 19, 3 and 0: "tda".
    constexpr std::uint32_t base = kPunyBase;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    // The delimiter is written only after ASCII characters; the decoder looks for the last '-' to
    // find it.
    if (basic > 0) out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    while (handled < input.size()) {
        // The smallest code point not handled yet. One at or above n exists, because handled is
        // still below the input's size.
        char32_t m = U'\U0010FFFF';
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        // Refuses the label before the product below could overflow 32 bits.
        if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return fail(kBadDomain);
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            // Characters already handled also advance delta, since it counts insertion positions
            // as well as code points; wrapping to 0 is treated as overflow.
            if (c < n && ++delta == 0) return fail(kBadDomain);
            if (c != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                std::uint32_t t = puny_threshold(k, bias);
                // A digit below its threshold ends the number, which is how the decoder knows
                // where the next one starts.
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = puny_adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// libidn2, loaded the first time a host needs it: only hosts with labels outside ASCII or in
// Punycode do, so a program that meets none (such as a console role) never loads it, nor the
// Unicode library it brings.
struct Idn2 {
    // The types come from the library's header through decltype, so the pointers match its
    // declarations while the functions are found only at run time.
    decltype(&idn2_lookup_u8) lookup_u8 = nullptr;
    decltype(&idn2_free) free = nullptr;
};

// Null when the library can't be loaded; every label that needs it is then refused.
const Idn2* idn2() {
    // The static is initialised once, also when several threads arrive together, and a failed load
    // is remembered too: the library isn't tried again in this process.
    static const Idn2* loaded = []() -> const Idn2* {
        // The handle isn't closed, because the pointers taken from it stay in use. RTLD_LOCAL
        // keeps the library's symbols from serving other libraries loaded later.
        void* library = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static Idn2 functions;
        functions.lookup_u8 = reinterpret_cast<decltype(&idn2_lookup_u8)>(::dlsym(library, "idn2_lookup_u8"));
        functions.free = reinterpret_cast<decltype(&idn2_free)>(::dlsym(library, "idn2_free"));
        return functions.lookup_u8 && functions.free ? &functions : nullptr;
    }();
    return loaded;
}

// substr stops at the end of a shorter label, which then fails the size test in iequals.
bool has_punycode_prefix(std::string_view label) { return iequals(label.substr(0, 4), "xn--"); }

std::string to_utf8(std::u32string_view points) {
    std::string out;
    for (char32_t c : points) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The Unicode form of an "xn--" label. Our own decoder, because the library's refuses the ASCII
// punctuation that browsers keep in labels.
Result<std::string> punycode_decode(std::string_view label) {
    // Needs a label that has_punycode_prefix accepted, since the prefix is cut off unchecked.
    auto input = label.substr(4);
    std::u32string out;
    // The last '-' is the delimiter; earlier ones are part of the ASCII text before it. Without a
    // '-' all of the input is coded digits.
    auto dash = input.rfind('-');
    std::size_t pos = 0;
    if (dash != std::string_view::npos) {
        for (char c : input.substr(0, dash)) {
            if (static_cast<unsigned char>(c) >= 0x80) return fail(kBadDomain);
            out += static_cast<char32_t>(c);
        }
        pos = dash + 1;
    }
    std::uint32_t n = 0x80, i = 0, bias = 72;
    while (pos < input.size()) {
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
            if (pos >= input.size()) return fail(kBadDomain);
            char c = input[pos++];
            // Any other character gets the value 36, which no digit can have, and is refused just
            // below.
            std::uint32_t digit = is_digit(c) ? static_cast<std::uint32_t>(c - '0' + 26)
                                  : is_alpha(c) ? static_cast<std::uint32_t>(lower(c) - 'a')
                                                : kPunyBase;
            if (digit >= kPunyBase || digit > (UINT32_MAX - i) / w) return fail(kBadDomain);
            // Undoes the encoder's digits: for "tda" i grows by 19 * 1, then 3 * 35, then 0, which
            // makes 124. With one position to choose from, n becomes 0x80 + 124, U+00FC, inserted
            // at index 0.
            i += digit * w;
            std::uint32_t t = puny_threshold(k, bias);
            if (digit < t) break;
            if (w > UINT32_MAX / (kPunyBase - t)) return fail(kBadDomain);
            w *= kPunyBase - t;
        }
        auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = puny_adapt(i - old_i, length, old_i == 0);
        if (i / length > UINT32_MAX - n) return fail(kBadDomain);
        n += i / length;
        // The remainder is the position to insert at, so it can't exceed the current size of out.
        // The quotient has just gone into n.
        i %= length;
        // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they must not reach
        // to_utf8.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return fail(kBadDomain);
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        // Steps past the inserted character, so the next distance counts from the position after
        // it.
        ++i;
    }
    return to_utf8(out);
}

// The library's answer, or its error code.
std::expected<std::string, int> idn2_lookup(const std::string& text) {
    const Idn2* library = idn2();
    // Only marks the failure; the callers test whether there is a result and don't look at the
    // code.
    if (!library) return std::unexpected(IDN2_ICONV_FAIL);
    char* out = nullptr;
    // The text goes in as a C string and would end at a NUL. domain_to_ascii and label_to_ascii
    // refuse NUL before a label gets here.
    int rc = library->lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::unexpected(rc);
    // Copied before the buffer goes back to the library, whose own free function has to release
    // it.
    std::string result(out);
    library->free(out);
    return result;
}

// The library also applies rules that browsers leave out: the DNS hyphen rules (a label may begin or
// end with '-' or hold "--" in its third and fourth places) and the refusal of ASCII punctuation,
// which browsers let through here and judge afterwards by the forbidden host characters. For a label
// that the library refused, map each run between such characters on its own (mapping never crosses
// an ASCII character that maps to itself), so that the runs still meet every other rule, and encode
// the joined result here.
Result<std::string> map_by_runs(const std::string& label) {
    auto is_separator = [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !is_alpha(c) && !is_digit(c);
    };
    // Without a separator the only run would be the whole label, which the library has refused
    // already.
    if (std::none_of(label.begin(), label.end(), is_separator)) return fail(kBadDomain);
    std::string mapped;
    std::size_t start = 0;
    while (start < label.size()) {
        if (is_separator(label[start])) {
            mapped += label[start++];
            continue;
        }
        auto end = start;
        while (end < label.size() && !is_separator(label[end])) ++end;
        auto ascii = idn2_lookup(label.substr(start, end - start));
        if (!ascii) return fail(kBadDomain);
        // Runs are turned back to Unicode so that the joined label is encoded once, as a whole.
        // For "ü-" the run gives "xn--tda", decoded to "ü", and the joined "ü-" is encoded as
        // "xn----dha".
        mapped += ascii->starts_with("xn--") ? TRY(punycode_decode(*ascii)) : *ascii;
        start = end;
    }
    // A label that reads as Punycode must decode as a whole, which the library already refused.
    if (has_punycode_prefix(mapped)) return fail(kBadDomain);
    // Mapping can leave nothing but ASCII, which is kept without a Punycode prefix.
    if (is_ascii(mapped)) return mapped;
    return "xn--" + TRY(punycode_encode(to_code_points(mapped)));
}

// One label through IDNA (UTS #46, non-transitional, no STD3 rules, as browsers do).
Result<std::string> label_to_ascii(const std::string& label) {
    // The library's answer counts first. A refused ordinary label gets a second chance in
    // map_by_runs, and a refused "xn--" label must pass the round trip below.
    auto whole = idn2_lookup(label);
    if (whole) return *whole;
    if (!has_punycode_prefix(label)) return map_by_runs(label);
    // A Punycode label that the library refused may still be one that map_by_runs writes (such as
    // "xn----dha" for "ü-"): it is accepted when its decoded form maps back to exactly this label.
    auto unicode = TRY(punycode_decode(label));
    // A label that decodes to plain ASCII had no reason to be Punycode: "xn--abc-" is only "abc".
    // A decoded NUL would cut short the C string given to the library.
    if (is_ascii(unicode) || unicode.find('\0') != std::string::npos) return fail(kBadDomain);
    auto again = TRY(map_by_runs(unicode));
    if (again != lower_copy(label)) return fail(kBadDomain);
    return again;
}

// Labels that are plain ASCII and not Punycode need no mapping beyond lower case; only the others go
// through IDNA, one at a time, so that a long or unusual ASCII label beside them is kept as it is.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // The IDNA library reads C strings, so a NUL would cut the name short instead of being refused.
    if (domain.find('\0') != std::string_view::npos) return fail(kBadHostChar);
    std::string text(domain);
    // The full stops that IDNA treats as label separators, so that labels can be split before mapping.
    for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
        // The separator of three bytes shrinks to one, so the search goes on from the byte after
        // the new '.'.
        for (auto at = text.find(dot); at != std::string::npos; at = text.find(dot, at + 1))
            text.replace(at, dot.size(), ".");
    }
    std::string result;
    bool first = true;
    for (auto label : split_dots(text)) {
        // Dots are written back between all parts, so empty labels and a trailing dot survive as
        // they came.
        if (!first) result += '.';
        first = false;
        if (is_ascii(label) && !has_punycode_prefix(label)) {
            result += lower_copy(label);
            continue;
        }
        result += TRY(label_to_ascii(std::string(label)));
    }
    // Only a name without separators can end up empty, since each separator writes a '.'.
    if (result.empty()) return fail(kBadDomain);
    return result;
}

// Hosts of schemes that aren't special aren't decoded, mapped or lower-cased. Controls and bytes
// outside ASCII are percent-encoded, and an empty host stays empty.
Result<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail(kBadHostChar);
    return encode(input, kC0Set);
}

// Turns the raw host text into the form that is stored. An IPv6 host keeps its brackets, so href
// can write it out unchanged.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(kBadIpv6);
        return serialize_ipv6(TRY(parse_ipv6(input.substr(1, input.size() - 2))));
    }
    if (!special) return parse_opaque_host(input);
    // Decoding comes before the checks, so that "a%2Fb" is refused for the '/' it stands for. It
    // can also uncover broken UTF-8, hence the second repair after the one in Url::parse.
    auto domain = repair_utf8(percent_decode(input));
    auto ascii = TRY(domain_to_ascii(domain));
    for (char c : ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail(kBadHostChar);
    // Tested on the mapped name, because mapping can itself produce digits.
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

}  // namespace

// --- The parser -------------------------------------------------------------------------------

enum class State {
    // The value names what run() expects at the current byte. The Special states are entered only
    // for special schemes, the File states only for "file", and OpaquePath only for another scheme
    // whose ':' has no '/' after it.
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
    FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Parses one text, once: run() moves its result out at the end. The base is borrowed, may be null,
// and must stay alive until run() returns.
class UrlParser {
public:
    UrlParser(std::string input, const Url* base) : m_input(std::move(input)), m_base(base) {}

    Result<Url> run();

private:
    // The index is signed because run() steps back, even to -1. Positions outside the text on
    // either side read as kEof.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < size() ? static_cast<unsigned char>(m_input[i]) : kEof;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_input.size()); }
    std::string_view rest_from(std::ptrdiff_t i) const {
        return i < size() ? std::string_view(m_input).substr(i) : std::string_view();
    }
    // Answers from the scheme stored so far, so it is false until a state has set m_scheme.
    bool special() const { return is_special_scheme(m_url.m_scheme); }
    void shorten_path() {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    void copy_authority_from_base() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    std::string m_input;
    const Url* m_base;
    Url m_url;
};

Result<Url> UrlParser::run() {
    // One turn handles the byte at p and then steps forward. A branch that wants the next state to
    // see the same byte does --p first. The end of the text gets a turn of its own as kEof, which
    // lets states finish what they hold in the buffer.
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::ptrdiff_t p = 0;
    for (;;) {
        int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    m_url.m_scheme = std::move(buffer);
                    // A moved-from string has no specified content, so it is cleared before being
                    // filled again.
                    buffer.clear();
                    if (m_url.m_scheme == "file") {
                        state = State::File;
                    } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Skips the first '/', so that the next state looks at the character after
                        // it.
                        ++p;
                    } else {
                        m_url.m_opaque = true;
                        // An opaque path is a single string held in m_path[0]; OpaquePath appends
                        // to it and Url::path returns it, so the element must exist from here on.
                        m_url.m_path.assign(1, "");
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all: start over reading the whole text as a relative URL.
                    buffer.clear();
                    state = State::NoScheme;
                    // The step at the end of the turn brings this to 0.
                    p = -1;
                }
                break;

            case State::NoScheme:
                // An opaque base has no segments to resolve against, so only a fragment can be
                // added to it.
                if (!m_base || (m_base->m_opaque && c != '#')) return fail(kNoBase);
                if (m_base->m_opaque) {
                    m_url.m_scheme = m_base->m_scheme;
                    m_url.m_path = m_base->m_path;
                    m_url.m_opaque = true;
                    m_url.m_query = m_base->m_query;
                    m_url.m_fragment = "";
                    state = State::Fragment;
                } else {
                    state = m_base->m_scheme != "file" ? State::Relative : State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // Set before the test below, because special() depends on it and decides whether
                // '\' counts as a slash.
                m_url.m_scheme = m_base->m_scheme;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority_from_base();
                    m_url.m_path = m_base->m_path;
                    // At the end of the text nothing more happens, so an empty reference gives the
                    // base without its fragment.
                    m_url.m_query = m_base->m_query;
                    if (c == '?') {
                        m_url.m_query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        m_url.m_fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // A new path replaces the base's query and last segment: "c" against
                        // "/a/b?q" gives "/a/c".
                        m_url.m_query.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // A single slash keeps the base's host but not its path, so "/x" starts from
                    // an empty list.
                    copy_authority_from_base();
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // Slashes may be missing altogether: "http:h" without a base of the same scheme
                // still reads h as the host. Surplus slashes are skipped by the next state.
                if (c == '/' && at(p + 1) == '/') ++p;
                else --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // Another '@' shows that the previous one belonged to the user info. For
                    // "a@b@h" the name becomes "a%40b"; the inserted '%' isn't encoded again.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first ':' splits name from password; later ones are encoded
                        // into the password as "%3A".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? m_url.m_password : m_url.m_username,
                                       static_cast<unsigned char>(b), kUserinfoSet);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
                    // What follows the last '@' is the host, so p goes back to just before the
                    // buffered text and State::Host reads it again, this time looking for a port.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Inside brackets a ':' belongs to the IPv6 address and doesn't start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(kEmptyHost);
                    m_url.m_host = TRY(parse_host(buffer, special()));
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    --p;
                    if (special() && buffer.empty()) return fail(kEmptyHost);
                    m_url.m_host = TRY(parse_host(buffer, special()));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<unsigned long>(d - '0');
                            // Checked after each digit, so that a long run of digits can't
                            // overflow. Leading zeros do no harm.
                            if (port > 65535) return fail(kBadPort);
                        }
                        if (default_port(m_url.m_scheme) == port) m_url.m_port.reset();
                        else m_url.m_port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(kBadPort);
                }
                break;

            case State::File:
                m_url.m_scheme = "file";
                m_url.m_host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (m_base && m_base->m_scheme == "file") {
                    m_url.m_host = m_base->m_host;
                    m_url.m_path = m_base->m_path;
                    m_url.m_query = m_base->m_query;
                    if (c == '?') {
                        m_url.m_query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        m_url.m_fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        m_url.m_query.reset();
                        if (!starts_with_drive_letter(rest_from(p))) shorten_path();
                        else m_url.m_path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (m_base && m_base->m_scheme == "file") {
                        m_url.m_host = m_base->m_host;
                        if (!starts_with_drive_letter(rest_from(p)) && !m_base->m_path.empty() &&
                            is_normalized_drive_letter(m_base->m_path[0]))
                            m_url.m_path.push_back(m_base->m_path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_drive_letter(buffer)) {
                        // "file://C:/x" names a drive, not a host; the letter stays in the buffer as the
                        // first path segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        m_url.m_host = "";
                        state = State::PathStart;
                    } else {
                        auto host = TRY(parse_host(buffer, true));
                        // "localhost" and an empty host mean the same for files, so both are
                        // stored as empty.
                        if (host == "localhost") host.clear();
                        m_url.m_host = std::move(host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    // File URLs take no port or user info: a ':' or '@' ends up in the buffer, and
                    // parse_host refuses it.
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    m_url.m_query = "";
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        // Dots at the end stand for a directory, and the empty segment keeps its
                        // slash: "/a/b/.." becomes "/a/".
                        if (!slash) m_url.m_path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) m_url.m_path.emplace_back();
                    } else {
                        // A leading "c|" is stored as "c:", the form that shorten_path and later
                        // relative references recognise.
                        if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_drive_letter(buffer))
                            buffer[1] = ':';
                        m_url.m_path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        m_url.m_query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        m_url.m_fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Encoded while collecting, so the tests at the end of the segment see escapes
                    // and not raw bytes; '|' isn't in the set and reaches the drive test
                    // unchanged.
                    append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    m_url.m_query = "";
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    append_encoded(m_url.m_path[0], static_cast<unsigned char>(c), kC0Set);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    *m_url.m_query += encode(buffer, special() ? kSpecialQuerySet : kQuerySet);
                    buffer.clear();
                    if (c == '#') {
                        m_url.m_fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                // Nothing but the end of the text closes a fragment, so a further '#' is part of
                // it.
                if (c != kEof) append_encoded(*m_url.m_fragment, static_cast<unsigned char>(c), kFragmentSet);
                break;
        }
        // Tested after the turn: a state that did --p at the end of the text brings p below the
        // size and so hands kEof on to the next state.
        if (p >= size()) break;
        ++p;
    }
    return std::move(m_url);
}

// --- Url --------------------------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) {
    // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere are ignored.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    return UrlParser(repair_utf8(cleaned), base).run();
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
    // The base is parsed on its own first, so a bad base fails the call even when the input is
    // absolute.
    auto base_url = TRY(parse(base));
    return parse(input, &base_url);
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::string Url::path() const {
    // The two forms differ: an opaque path comes without a slash, while a list puts one before
    // each segment, so an empty list gives "" and one empty segment gives "/".
    if (m_opaque) return m_path[0];
    std::string out;
    for (const auto& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = m_scheme + ':';
    if (m_host) {
        out += "//";
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ':' + m_password;
            out += '@';
        }
        out += *m_host;
        if (m_port) out += ':' + std::to_string(*m_port);
    } else if (!m_opaque && m_path.size() > 1 && m_path[0].empty()) {
        // Without this marker "web+demo:/.//x" would read back with "x" as its host.
        out += "/.";
    }
    out += path();
    if (m_query) out += '?' + *m_query;
    if (m_fragment) out += '#' + *m_fragment;
    return out;
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        auto inner = parse(path());
        // The inner URL is http or https here, so this calls itself only once more.
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
        return "null";
    }
    if (!is_special() || m_scheme == "file") return "null";
    std::string out = m_scheme + "://" + m_host.value_or("");
    // Default ports are no longer stored, so URLs that differ only in writing one out have equal
    // origins.
    if (m_port) out += ':' + std::to_string(*m_port);
    return out;
}

bool is_http_url(std::string_view text) {
    // Parsed without a base, so relative text is refused.
    auto url = Url::parse(text);
    return url && url->host().has_value() && (url->scheme() == "http" || url->scheme() == "https");
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        // Pluses are replaced before decoding, so that an escaped one survives: "a+b%2Bc" gives "a
        // b+c".
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return repair_utf8(percent_decode(plus));
    };
    std::size_t start = 0;
    // The bound includes the size, where the last sequence may be empty; empty sequences, as
    // between "&&", are skipped. Pairs keep their order, repeated names included.
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        auto sequence = text.substr(start, end - start);
        if (!sequence.empty()) {
            auto eq = sequence.find('=');
            auto name = sequence.substr(0, eq);
            // Only the first '=' splits: "a=b=c" gives "a" and "b=c", while "a" alone has an empty
            // value.
            auto value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
            pairs.emplace_back(decode(name), decode(value));
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace ombrix
