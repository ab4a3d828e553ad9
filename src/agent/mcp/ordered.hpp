#pragma once
// JSON objects whose members are written in a fixed order rather than in key order: the protocol's
// records (server information, tool definitions, tool results, responses) are written in the order
// of their fields.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"

namespace ombrix::agent::mcp {

class OrderedObject {
public:
    // A member whose value is already JSON text.
    OrderedObject& raw(std::string_view key, std::string_view json_text) {
        m_text += m_text.size() == 1 ? "" : ",";
        json::write_string(m_text, key);
        m_text += ':';
        m_text += json_text;
        return *this;
    }
    OrderedObject& value(std::string_view key, const json::Value& value) {
        return raw(key, json::write(value));
    }
    OrderedObject& string(std::string_view key, std::string_view text) {
        std::string quoted;
        json::write_string(quoted, text);
        return raw(key, quoted);
    }
    // Room for members of `size` bytes in all, so that a large one is copied once.
    OrderedObject& reserve(std::size_t size) {
        m_text.reserve(m_text.size() + size + 1);
        return *this;
    }
    std::string text() const& { return m_text + "}"; }
    std::string text() && {
        m_text += '}';
        return std::move(m_text);
    }

private:
    std::string m_text = "{";
};

}  // namespace ombrix::agent::mcp
