#pragma once
// Reading typed records strictly, from JSON text (faults carry their position) or from a value that
// was already read (faults without position), and writing them back in field order.
//
// A record names itself and lists its fields once:
//
//     struct CallParams {
//         std::string name;
//         json::Value args;
//         static constexpr std::string_view json_name = "CallParams";
//         static constexpr auto json_fields() {
//             return std::tuple{json::field("name", &CallParams::name),
//                               json::field("args", &CallParams::args)};
//         }
//     };
//
//     Result<CallParams> params = json::from_value<CallParams>(request.params);
//     Result<Request> request = json::read<Request>(line);   // "... at line 1 column 9"
//
// Any readable type works on its own too, which is how a command argument is read out of the
// payload object: json::from_value<std::string>(payload["path"]) fails with
// "invalid type: integer `5`, expected a string"; std::optional<T> reads null as none.
//
// A record is read from an object (keys matched exactly; other keys skipped unless the record sets
// `static constexpr bool json_deny_unknown = true`; a key given twice fails) or from an array of its
// field values in field order. A field may take a second key (`field(...).or_key("name")`). A std::optional field may be absent or null; a field marked
// `json::Missing::Default` may be absent and keeps its default; every other field is required.
// Enumerations are read from their string tag (or an object holding the tag with a null value) when
// a constexpr overload `json_variants(E)`, found by argument-dependent lookup, answers a std::array
// of (tag, value) pairs.
//
// Readable and writable: std::string, std::filesystem::path ("path string"), bool, integers, double,
// json::Value, std::optional, std::vector, std::map with string keys, records and tagged enums.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

namespace ombrix::json {

// A fault on its way out of the reader: its description and the byte offset at which its position
// is counted, or -1 while no position is known yet.
struct Fault {
    std::string text;
    std::ptrdiff_t at = -1;
};
using Step = std::expected<void, Fault>;
template <class T>
using Read = std::expected<T, Fault>;

// A non-owning reference to a callable, so that the reading interfaces below stay virtual and cheap.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
    FnRef(F&& f)  // NOLINT: implicit by design, like std::function_ref
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* object, A... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<A>(args)...);
          }) {}
    R operator()(A... args) const { return m_call(m_object, std::forward<A>(args)...); }

private:
    void* m_object;
    R (*m_call)(void*, A...);
};

// A number as the reader met it.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};
std::string describe(const Number& number);

class Decoder;

class SeqAccess {
public:
    // Reads the next element with `element`, or answers false at the end of the sequence.
    virtual Read<bool> next(FnRef<Step(Decoder&)> element) = 0;

protected:
    ~SeqAccess() = default;
};

class MapAccess {
public:
    // Reads the next key, or answers false at the end of the object.
    virtual Read<bool> next_key(std::string& key) = 0;
    virtual Step value(FnRef<Step(Decoder&)> read) = 0;
    virtual Step skip_value() = 0;

protected:
    ~MapAccess() = default;
};

// One value to be read, from text or from a parsed value. `expected` names what the caller wants
// in the type fault ("a string", "u16", "struct Request").
class Decoder {
public:
    virtual Step string(std::string& out, std::string_view expected) = 0;
    virtual Step boolean(bool& out) = 0;
    // `visit` judges the number; its faults get the position after the number.
    virtual Step number(FnRef<Step(const Number&)> visit, std::string_view expected) = 0;
    virtual Step any(Value& out) = 0;
    // Consumes a null that stands next and answers whether there was one.
    virtual Read<bool> null() = 0;
    virtual Step record(std::string_view expected, FnRef<Step(MapAccess&)> as_map,
                        FnRef<Step(SeqAccess&)> as_seq) = 0;
    virtual Step sequence(std::string_view expected, FnRef<Step(SeqAccess&)> visit) = 0;
    virtual Step map(std::string_view expected, FnRef<Step(MapAccess&)> visit) = 0;
    // A unit variant: its tag as a string, or an object with the tag as its one key and null as value.
    virtual Step variant(FnRef<Step(std::string_view)> tag) = 0;

protected:
    ~Decoder() = default;
};

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// Entry points: run `read` on the whole text (then only white space may follow), or on a value.
Status read_text(std::string_view text, FnRef<Step(Decoder&)> read);
Status read_value(const Value& value, FnRef<Step(Decoder&)> read);

// ---- field descriptions --------------------------------------------------------------------------

enum class Missing { Fails, Default };
enum class Absent { WriteNull, Skip };

template <class C, class T>
struct Field {
    std::string_view name;
    T C::*member;
    Missing missing = Missing::Fails;
    Absent absent = Absent::WriteNull;
    // A second key that reads into the same field; giving both counts as giving the field twice.
    std::string_view alias = {};

    constexpr Field or_key(std::string_view other) const {
        Field copy = *this;
        copy.alias = other;
        return copy;
    }
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member, Missing missing = Missing::Fails,
                            Absent absent = Absent::WriteNull) {
    return {name, member, missing, absent};
}
template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member, Absent absent) {
    return {name, member, Missing::Fails, absent};
}

template <class T>
concept RecordType = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

template <class E>
concept TaggedEnum = std::is_enum_v<E> && requires(E e) { json_variants(e); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

namespace detail {

template <std::size_t... I, class F>
constexpr void for_each_index(std::index_sequence<I...>, F&& f) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// Checks a number against an integer type's range.
Step fit_integer(const Number& n, bool is_signed, std::int64_t min, std::uint64_t max,
                 std::string_view expected);

}  // namespace detail

template <class T>
Step read_item(Decoder& d, T& out);
template <class T>
void write_item(std::string& out, const T& value);

template <RecordType T>
Step read_record(Decoder& d, T& out) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    constexpr auto indices = std::make_index_sequence<count>{};
    std::string expected = "struct ";
    expected += T::json_name;
    std::array<bool, count> seen{};

    auto as_map = [&](MapAccess& m) -> Step {
        std::string key;
        for (;;) {
            auto more = m.next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            bool matched = false;
            Step step;
            detail::for_each_index(indices, [&](auto I) {
                const auto& f = std::get<I>(fields);
                if (matched || (key != f.name && (f.alias.empty() || key != f.alias))) return;
                matched = true;
                if (seen[I]) {
                    step = std::unexpected(Fault{duplicate_field(f.name)});
                    return;
                }
                seen[I] = true;
                step = m.value([&](Decoder& vd) { return read_item(vd, out.*(f.member)); });
            });
            if (!matched) {
                if constexpr (requires { T::json_deny_unknown; }) {
                    if (T::json_deny_unknown) {
                        std::array<std::string_view, count> names;
                        detail::for_each_index(indices, [&](auto I) { names[I] = std::get<I>(fields).name; });
                        return std::unexpected(Fault{unknown_field(key, names)});
                    }
                }
                step = m.skip_value();
            }
            if (!step) return step;
        }
        Step step;
        detail::for_each_index(indices, [&](auto I) {
            const auto& f = std::get<I>(fields);
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if (!step || seen[I] || is_optional<M>::value || f.missing == Missing::Default) return;
            step = std::unexpected(Fault{missing_field(f.name)});
        });
        return step;
    };

    auto as_seq = [&](SeqAccess& s) -> Step {
        Step step;
        detail::for_each_index(indices, [&](auto I) {
            if (!step) return;
            const auto& f = std::get<I>(fields);
            auto more = s.next([&](Decoder& vd) { return read_item(vd, out.*(f.member)); });
            if (!more) {
                step = std::unexpected(std::move(more.error()));
            } else if (!*more && f.missing != Missing::Default) {
                step = std::unexpected(Fault{invalid_length(
                    I, expected + " with " + std::to_string(count) + (count == 1 ? " element" : " elements"))});
            }
        });
        return step;
    };
    return d.record(expected, as_map, as_seq);
}

template <class T>
Step read_item(Decoder& d, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return d.string(out, "a string");
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        std::string text;
        Step step = d.string(text, "path string");
        if (step) out = std::move(text);
        return step;
    } else if constexpr (std::is_same_v<T, bool>) {
        return d.boolean(out);
    } else if constexpr (std::is_integral_v<T>) {
        return d.number(
            [&](const Number& n) -> Step {
                Step step = detail::fit_integer(n, std::is_signed_v<T>, std::numeric_limits<T>::min(),
                                                std::numeric_limits<T>::max(), detail::integer_name<T>());
                if (step) out = n.kind == Number::Kind::Signed ? static_cast<T>(n.i) : static_cast<T>(n.u);
                return step;
            },
            detail::integer_name<T>());
    } else if constexpr (std::is_same_v<T, double>) {
        return d.number(
            [&](const Number& n) -> Step {
                out = n.kind == Number::Kind::Float    ? n.f
                      : n.kind == Number::Kind::Signed ? static_cast<double>(n.i)
                                                       : static_cast<double>(n.u);
                return {};
            },
            "f64");
    } else if constexpr (std::is_same_v<T, Value>) {
        return d.any(out);
    } else if constexpr (is_optional<T>::value) {
        auto is_null = d.null();
        if (!is_null) return std::unexpected(std::move(is_null.error()));
        if (*is_null) {
            out.reset();
            return {};
        }
        out.emplace();
        return read_item(d, *out);
    } else if constexpr (RecordType<T>) {
        return read_record(d, out);
    } else if constexpr (TaggedEnum<T>) {
        return d.variant([&](std::string_view tag) -> Step {
            constexpr auto table = json_variants(T{});
            for (const auto& [name, value] : table) {
                if (name == tag) {
                    out = value;
                    return {};
                }
            }
            std::array<std::string_view, table.size()> names;
            for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].first;
            return std::unexpected(Fault{unknown_variant(tag, names)});
        });
    } else if constexpr (requires { typename T::value_type; out.push_back(std::declval<typename T::value_type>()); }) {
        out.clear();
        return d.sequence("a sequence", [&](SeqAccess& s) -> Step {
            for (;;) {
                typename T::value_type item{};
                auto more = s.next([&](Decoder& vd) { return read_item(vd, item); });
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                out.push_back(std::move(item));
            }
        });
    } else if constexpr (requires { typename T::mapped_type; requires std::is_same_v<typename T::key_type, std::string>; }) {
        out.clear();
        return d.map("a map", [&](MapAccess& m) -> Step {
            std::string key;
            for (;;) {
                auto more = m.next_key(key);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                typename T::mapped_type item{};
                Step step = m.value([&](Decoder& vd) { return read_item(vd, item); });
                if (!step) return step;
                out.insert_or_assign(key, std::move(item));
            }
        });
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON reading");
    }
}

template <class T>
void write_item(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        write_string(out, value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        write_string(out, value.native());
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        write_float(out, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Value>) {
        write_to(out, value);
    } else if constexpr (is_optional<T>::value) {
        if (value) write_item(out, *value);
        else out += "null";
    } else if constexpr (RecordType<T>) {
        constexpr auto fields = T::json_fields();
        out += '{';
        bool first = true;
        detail::for_each_index(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{}, [&](auto I) {
            const auto& f = std::get<I>(fields);
            const auto& member = value.*(f.member);
            if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) {
                if (!member && f.absent == Absent::Skip) return;
            }
            if (!first) out += ',';
            first = false;
            write_string(out, f.name);
            out += ':';
            write_item(out, member);
        });
        out += '}';
    } else if constexpr (TaggedEnum<T>) {
        for (const auto& [name, tagged] : json_variants(value)) {
            if (tagged == value) {
                write_string(out, name);
                return;
            }
        }
        out += "null";
    } else if constexpr (requires { typename T::mapped_type; }) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) out += ',';
            first = false;
            write_string(out, key);
            out += ':';
            write_item(out, item);
        }
        out += '}';
    } else if constexpr (requires { value.begin(); value.end(); }) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            write_item(out, item);
        }
        out += ']';
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON writing");
    }
}

// Reads a whole text as T; faults read "{description} at line {line} column {column}".
template <class T>
Result<T> read(std::string_view text) {
    T out{};
    Status status = read_text(text, [&](Decoder& d) { return read_item(d, out); });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// Reads a parsed value as T; faults carry the description alone.
template <class T>
Result<T> from_value(const Value& value) {
    T out{};
    Status status = read_value(value, [&](Decoder& d) { return read_item(d, out); });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// Writes T in compact form; records put their fields in declared order.
template <class T>
    requires(!std::is_same_v<T, Value>)
std::string write(const T& value) {
    std::string out;
    write_item(out, value);
    return out;
}

}  // namespace ombrix::json
