#pragma once
// What the shell hands a window from outside its page (a log to open, an in-app link) and whether a
// window shows a source; with the commands by which pages use them.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace ombrix::common {

// A map from window label to one value, guarded by its own lock, which is held for one operation.
template <class T>
class PerWindow {
public:
    // Stores the value for the label, replacing an older one.
    void store(const std::string& label, T value) {
        std::lock_guard lock(m_mutex);
        m_entries.insert_or_assign(label, std::move(value));
    }
    // Takes the label's value out, or none.
    std::optional<T> take(const std::string& label) {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(label);
        if (it == m_entries.end()) return std::nullopt;
        T value = std::move(it->second);
        m_entries.erase(it);
        return value;
    }
    std::optional<T> get(const std::string& label) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(label);
        if (it == m_entries.end()) return std::nullopt;
        return it->second;
    }
    // Removes the label's entry when its window is destroyed.
    void remove(const std::string& label) { take(label); }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, T, std::less<>> m_entries;
};

// A log to open: a local path or an HTTP(S) URL.
struct LogLocation {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::string value;

    friend bool operator==(const LogLocation&, const LogLocation&) = default;
};

class OpenedLog : public PerWindow<LogLocation> {};
class OpenedLink : public PerWindow<std::string> {};
class WindowHasSource : public PerWindow<bool> {};

struct SetWindowHasSourceArgs {
    bool has_source = false;
};

// Takes the log waiting for the calling window. A path that is not UTF-8 cannot be answered; it is
// removed all the same.
Result<std::optional<LogLocation>> take_opened_log(OpenedLog& state, const std::string& window_label);

// Takes the in-app link waiting for the calling window.
std::optional<std::string> take_opened_link(OpenedLink& state, const std::string& window_label);

void set_window_has_source(WindowHasSource& state, const std::string& window_label,
                           const SetWindowHasSourceArgs& args);

}  // namespace ombrix::common
