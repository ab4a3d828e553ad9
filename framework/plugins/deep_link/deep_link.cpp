/*
 * Reads the URL schemes from the configuration, picks the link out of a launch's arguments, and
 * registers the program with the desktop as handler of those schemes. The first launch and later
 * ones go through the same link check, and both replace the current link under the mutex. The
 * scheme list is set at construction and not changed by the class afterwards, so it is read
 * without the lock.
 */
#include "framework/plugins/deep_link/deep_link.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"
#include "base/os_error.hpp"
#include "base/process/process.hpp"
#include "base/url/url.hpp"

namespace ombrix::plugins::deep_link {

namespace {

// Quotes a path for the Exec key of a desktop entry, where the characters below are special.
std::string quote_exec(const std::string& text) {
    // Escapes go in front of the character they protect, and a percent sign is doubled because a
    // single one starts a field code such as %u. For example, /opt/50%/a$b becomes
    // "/opt/50%%/a\$b", with the quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// An absent `desktop` or `schemes` key means no schemes, but a present one of the wrong type, null
// included, is an error. One entry that is not a string rejects the whole list.
Result<std::vector<std::string>> schemes_from_config(const nlohmann::json& entry) {
    auto invalid = [] { return fail("invalid deep-link configuration: expected {\"desktop\": {\"schemes\": [...]}}"); };
    if (!entry.is_object()) return invalid();
    auto desktop = entry.find("desktop");
    if (desktop == entry.end()) return std::vector<std::string>{};
    if (!desktop->is_object()) return invalid();
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end()) return std::vector<std::string>{};
    if (!schemes->is_array()) return invalid();
    std::vector<std::string> out;
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string()) return invalid();
        out.push_back(scheme.get<std::string>());
    }
    return out;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes) : m_schemes(std::move(schemes)) {}

// The comparison is exact, so the case of the configured scheme matters.
bool DeepLinks::is_registered(std::string_view scheme) const { return std::ranges::find(m_schemes, scheme) != m_schemes.end(); }

std::optional<std::string> DeepLinks::link_in(const std::vector<std::string>& args) const {
    // The program path counts as the first argument, so two entries mean exactly one argument. A
    // launch with further arguments carries no link, even if one of them is a URL.
    if (args.size() != 2) return std::nullopt;
    auto url = Url::parse(args[1]);
    if (!url || !is_registered(url->scheme())) return std::nullopt;
    return url->href();
}

void DeepLinks::start(const std::vector<std::string>& args) {
    if (auto link = link_in(args)) {
        std::lock_guard lock(m_mutex);
        m_current = std::vector<std::string>{*link};
    }
}

std::optional<nlohmann::json> DeepLinks::on_second_instance(const std::vector<std::string>& args) {
    auto link = link_in(args);
    // A launch without a link leaves the current one untouched.
    if (!link) return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        m_current = std::vector<std::string>{*link};
    }
    return nlohmann::json::array({*link});
}

// Returns a copy, since the value may be replaced by another thread once the lock is released.
std::optional<std::vector<std::string>> DeepLinks::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

std::string desktop_entry(const std::filesystem::path& executable, const std::vector<std::string>& schemes) {
    std::string mime;
    // Each scheme ends in a semicolon, the last one too: schemes a and b give
    // x-scheme-handler/a;x-scheme-handler/b;
    for (const auto& scheme : schemes) mime += fmt::format("x-scheme-handler/{};", scheme);
    // The %u is replaced by the desktop with a single URL, which fits the one argument that
    // link_in accepts.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Ombrix Divude\n"
        "Exec={} %u\n"
        "Icon={}\n"
        "Terminal=false\n"
        "NoDisplay=false\n"
        "Categories=Development;\n"
        "MimeType={}\n",
        quote_exec(executable.string()), folders::kIdentifier, mime);
}

Status install_desktop_entry(const std::filesystem::path& applications, const std::filesystem::path& executable,
                             const std::vector<std::string>& schemes) {
    std::error_code error;
    std::filesystem::create_directories(applications, error);
    if (error) return fail(fmt::format("failed to create {}: {}", applications.string(), os_text(error.value())));
    // The entry is written before xdg-mime runs, because the default handler is set by this file's
    // name.
    TRY_STATUS(folders::replace_atomically(applications / kDesktopFileName, desktop_entry(executable, schemes)));
    for (const auto& scheme : schemes) {
        process::Command command{.program = "xdg-mime",
                                 .args = {"default", std::string(kDesktopFileName), "x-scheme-handler/" + scheme}};
        auto ran = process::run_collect(command, std::chrono::seconds(10));
        // When the command yields no result, the remaining schemes are skipped and the call still
        // succeeds.
        if (!ran) return {};
        // A failure stops the loop: schemes before this one stay registered, and the entry file
        // stays in place.
        if (!ran->status.success())
            return fail(fmt::format("xdg-mime could not register the scheme {}: {}", scheme, ran->err));
    }
    return {};
}

}  // namespace ombrix::plugins::deep_link
