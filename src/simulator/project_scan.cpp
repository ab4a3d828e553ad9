/*
 * Works out which projects of a Gradle build can be simulated and what their build files would
 * have to contain, without writing anything. The root build file is tried first, and if it applies
 * the plugin it is the single answer. Otherwise the names in settings.gradle lead to module
 * folders, whose build files go through the same analysis with the root's year as a fallback. That
 * analysis works on text alone: it picks the task, edits a copy of the lines and records a
 * sentence for each edit.
 */
#include "src/simulator/project_scan.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/folders/files.hpp"
#include "base/utf8/utf8.hpp"
#include "src/lib/file_io.hpp"
#include "src/simulator/text.hpp"

namespace ombrix::simulator {

namespace {

constexpr std::string_view kWebSocketOn = "wpi.sim.addWebsocketsServer().defaultEnabled = true";
// The beginning of the full setting above, so it also finds the call when it carries another value
// or none.
constexpr std::string_view kWebSocketCall = "wpi.sim.addWebsocketsServer()";
constexpr std::string_view kSimSetting = "wpi.sim.add";
constexpr std::string_view kGuiOn = "wpi.sim.addGui().defaultEnabled = true";
constexpr std::string_view kGuiOff = "wpi.sim.addGui().defaultEnabled = false";

// The file as UTF-8 text; none when it is missing, can't be read, isn't a plain file or isn't UTF-8.
// A named pipe or device at the name is refused before it is read, so the scan cannot hang on one.
std::optional<std::string> read_text_file(const std::string& path) {
    // A C string ends at its first NUL, so such a path could name a different, shorter one.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    auto text = folders::read_file(path);
    if (!text || !utf8::validate(*text)) return std::nullopt;
    return std::move(*text);
}

// A name joined below a folder as the page gave it.
std::string join(std::string_view folder, std::string_view name) { return files::join_path(folder, name); }

// Looking at the trimmed start leaves out commented lines. `id "edu.wpi.first.GradleRIO" version
// "2024.3.2"` counts; with `apply false` at its end, in any spacing, the line only declares the
// plugin for modules and doesn't.
bool applies_gradlerio(std::string_view line) {
    std::string_view start = trim_start(line);
    if (!start.starts_with("id") && !start.starts_with("apply plugin")) return false;
    if (line.find(".GradleRIO") == std::string_view::npos) return false;
    return remove_white_space(line).find("applyfalse") == std::string::npos;
}

// Whether the entry of this name is a symbolic link; a module behind one is not the project's own.
// An entry that can't be examined is not known to be one.
bool is_link(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

// Lets `defaultEnabled=true` match `defaultEnabled = true`, so a setting that is already right
// isn't reported as a change.
bool same_words(std::string_view a, std::string_view b) { return remove_white_space(a) == remove_white_space(b); }

std::optional<std::uint32_t> gradlerio_year(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        if (line.find("GradleRIO") == std::string_view::npos || line.find("version") == std::string_view::npos)
            continue;
        std::size_t at = 0;
        while (at < line.size()) {
            std::size_t end = at;
            while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
            // In `version "2024.3.2"` the run 2024 has length 4 and is taken. A run of five digits
            // is passed over whole, not cut down to four.
            if (end - at == 4) {
                std::uint32_t year = 0;
                for (std::size_t i = at; i < end; ++i) year = year * 10 + static_cast<std::uint32_t>(line[i] - '0');
                return year;
            }
            // Skips the run and the character that ended it; where no digit stood, end equals at
            // and the scan still moves on by one.
            at = end + 1;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> settings_modules(std::string_view text) {
    std::vector<std::string> modules;
    for (std::string_view line : split_lines(text)) {
        line = trim_start(line);
        // "include" has seven characters, so the size check makes line[7] valid. The character
        // there tells `include 'a'` and `include('a')` from `includeBuild 'a'`.
        if (!line.starts_with("include") || line.size() <= 7) continue;
        char after = line[7];
        if (after != ' ' && after != '\t' && after != '(') continue;
        std::string_view rest = line.substr(7);
        rest = rest.substr(0, rest.find("//"));
        while (true) {
            auto comma = rest.find(',');
            std::string_view item = trim_list_item(rest.substr(0, comma));
            // A lone quote would be its own front and back, hence the minimum of two characters.
            if (item.size() >= 2 && (item.front() == '\'' || item.front() == '"') && item.back() == item.front()) {
                std::string_view name = item.substr(1, item.size() - 2);
                while (name.starts_with(':')) name.remove_prefix(1);
                // `:robot` gives robot, but `libs:arm` is refused for its inner colon. Dots and
                // slashes are refused too, so a name joined to the project folder stays directly
                // below it.
                if (is_module_name(name)) modules.emplace_back(name);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return modules;
}

std::optional<SimulationTarget> analyse_build_gradle(std::string_view text, const std::optional<std::string>& module,
                                                     std::optional<std::uint32_t> inherited_year) {
    std::vector<std::string_view> views = split_lines(text);
    if (std::none_of(views.begin(), views.end(), applies_gradlerio)) return std::nullopt;

    SimulationTarget target;
    target.module = module;
    target.year = gradlerio_year(text);
    // A module often applies the plugin without a version because the root build file declares it.
    if (!target.year) target.year = inherited_year;
    std::string task;
    // The C++ plugin decides before the year does. Without it, module robot gets `:robot:run` for
    // 2027 and `:robot:simulateJava` for 2026 or an unknown year.
    if (text.find("id \"cpp\"") != std::string_view::npos || text.find("id 'cpp'") != std::string_view::npos)
        task = "simulateNative";
    else if (target.year && *target.year >= 2027)
        task = "run";
    else
        task = "simulateJava";
    target.task = module ? fmt::format(":{}:{}", *module, task) : task;

    // Owned copies, because the edits below replace and insert whole lines while the views still
    // point into the caller's text.
    std::vector<std::string> lines(views.begin(), views.end());
    auto has_same_words = [](std::string_view wanted) {
        return [wanted](const std::string& line) { return same_words(line, wanted); };
    };

    if (std::none_of(lines.begin(), lines.end(), has_same_words(kWebSocketOn))) {
        target.changes.emplace_back(kTurnOnWebSocket);
        auto call = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(kWebSocketCall) != std::string::npos;
        });
        if (call != lines.end()) {
            *call = kWebSocketOn;
        } else {
            // Without a call to replace, the setting goes right after the last line that starts
            // with a simulation setting, or to the end of the file.
            auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
                return trim_start(line).starts_with(kSimSetting);
            });
            // base() of a reverse iterator points just past the line it names.
            lines.insert(last == lines.rend() ? lines.end() : last.base(), std::string(kWebSocketOn));
        }
    }

    // Searched only now because the insertion above may invalidate iterators. Coming second also
    // keeps the two sentences in their promised order.
    auto gui = std::find_if(lines.begin(), lines.end(), has_same_words(kGuiOn));
    if (gui != lines.end()) {
        *gui = kGuiOff;
        target.changes.emplace_back(kTurnOffGui);
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) target.patched_build_gradle += '\n';
        target.patched_build_gradle += lines[i];
    }
    // split_lines gives no extra line for a final line feed, so the joined text would lose it.
    if (text.ends_with('\n')) target.patched_build_gradle += '\n';
    return target;
}

Result<std::vector<SimulationTarget>> find_simulation_targets(const std::string& path) {
    auto root = read_text_file(join(path, "build.gradle"));
    if (!root) return fail(fmt::format("{} doesn't have a build.gradle", path));
    // A root that applies the plugin ends the search; its modules are not looked at.
    if (auto target = analyse_build_gradle(*root, std::nullopt, std::nullopt)) return std::vector{std::move(*target)};

    // The root only declares the plugin, or isn't a robot project: the robot projects are modules.
    for (std::string_view line : split_lines(*root)) {
        if (same_words(line, kWebSocketOn))
            return fail("Remove the WebSocket server line from the root build.gradle and try again. GradleRIO "
                        "isn't applied there.");
    }
    auto root_year = gradlerio_year(*root);
    auto settings = read_text_file(join(path, "settings.gradle"));

    std::vector<SimulationTarget> targets;
    // A missing or unreadable settings.gradle counts as one without modules, which ends in the
    // failure below.
    for (const std::string& module : settings_modules(settings ? *settings : std::string())) {
        std::string folder = join(path, module);
        if (is_link(folder)) continue;
        auto text = read_text_file(join(folder, "build.gradle"));
        if (!text) continue;
        // A module can apply the plugin without being a robot program, so it must also configure
        // simulation or the Java executable tasks.
        if (text->find("wpi.sim.") == std::string::npos &&
            text->find("wpi.java.configureExecutableTasks") == std::string::npos)
            continue;
        if (auto target = analyse_build_gradle(*text, module, root_year)) targets.push_back(std::move(*target));
    }
    if (targets.empty()) return fail("Couldn't find a robot build.gradle that applies GradleRIO.");
    return targets;
}

}  // namespace ombrix::simulator
