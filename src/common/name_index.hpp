#pragma once
// Matching a command name against the command table: one switch on the name's length, then byte-wise
// comparisons with the few names of that length. Built at compile time; matching allocates nothing.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrix::common {

template <std::size_t N, std::size_t MaxLength = 32, std::size_t PerLength = 8>
class NameIndex {
public:
    consteval explicit NameIndex(const std::array<std::string_view, N>& names) : m_names(names) {
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t length = names[i].size();
            if (length == 0 || length >= MaxLength) throw "a command name has an unsupported length";
            if (m_counts[length] == PerLength) throw "too many command names of one length";
            for (std::size_t k = 0; k < m_counts[length]; ++k) {
                if (names[m_buckets[length][k]] == names[i]) throw "a command name appears twice";
            }
            m_buckets[length][m_counts[length]++] = i;
        }
    }

    // The position of the name in the table, compared byte for byte; none for any other name.
    constexpr std::optional<std::size_t> find(std::string_view name) const {
        if (name.size() >= MaxLength) return std::nullopt;
        const auto& bucket = m_buckets[name.size()];
        for (std::size_t k = 0; k < m_counts[name.size()]; ++k) {
            if (m_names[bucket[k]] == name) return bucket[k];
        }
        return std::nullopt;
    }

private:
    std::array<std::string_view, N> m_names;
    std::array<std::array<std::size_t, PerLength>, MaxLength> m_buckets{};
    std::array<std::size_t, MaxLength> m_counts{};
};

}  // namespace ombrix::common
