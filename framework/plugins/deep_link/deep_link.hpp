#pragma once
// Deep links: the URL schemes the program registers with the desktop, the links that started this
// process, and the links that a second launch hands over, which are announced to the program with the
// event "deep-link://new-url" and a JSON array of the URLs.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace ombrix::plugins::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
// The name of the desktop entry that registers the schemes.
inline constexpr std::string_view kDesktopFileName = "studio.ombrix.desktop";

// The plugin's entry of the plugin configuration: {"desktop": {"schemes": [...]}, ...}. Only the
// desktop schemes are read; the mobile entries are of no use here.
Result<std::vector<std::string>> schemes_from_config(const nlohmann::json& entry);

class DeepLinks {
public:
    explicit DeepLinks(std::vector<std::string> schemes);

    // The link among a launch's arguments (program path first): when there is exactly one argument
    // after the program path and it parses as a URL of a registered scheme, that URL as the parser
    // writes it.
    std::optional<std::string> link_in(const std::vector<std::string>& args) const;

    // At start: records the link that started this process, if any.
    void start(const std::vector<std::string>& args);
    // A second launch: records its link as the current one and answers the event's payload, or none
    // when the launch carries no link. Any thread.
    std::optional<nlohmann::json> on_second_instance(const std::vector<std::string>& args);

    // get_current: the current links, or none before any.
    std::optional<std::vector<std::string>> current() const;
    bool is_registered(std::string_view scheme) const;
    const std::vector<std::string>& schemes() const { return m_schemes; }

private:
    std::vector<std::string> m_schemes;
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current;
};

// The desktop entry that makes the desktop start the program for links of the schemes.
std::string desktop_entry(const std::filesystem::path& executable, const std::vector<std::string>& schemes);

// Writes the entry into the applications folder and makes the program the default handler of each
// scheme with xdg-mime, started by argument list; a missing xdg-mime leaves only the entry.
Status install_desktop_entry(const std::filesystem::path& applications, const std::filesystem::path& executable,
                             const std::vector<std::string>& schemes);

}  // namespace ombrix::plugins::deep_link
