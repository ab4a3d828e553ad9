#pragma once
// Base directories and the path operations of the path plugin. Linux folders follow the XDG rules;
// the application's own folders sit under its identifier.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ombrix::framework {

// The numbers are the ones pages send.
enum class BaseDirectory {
    Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
    AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};

std::optional<BaseDirectory> base_directory_from_number(long long number);
// The folder of a base directory, or the failure "unknown path" when the system has none.
Result<std::filesystem::path> base_directory(BaseDirectory directory, std::string_view identifier);

// Replaces a variable at the head of a pattern ("$DOCUMENT/Ombrix/**") by its folder. A pattern
// without a variable is answered as it stands; an unknown variable fails.
Result<std::string> resolve_path_variables(std::string_view pattern, std::string_view identifier);
// The 24 variable names, in the order of their folder words.
const std::vector<std::string_view>& path_variables();

// Lexical operations on text paths.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& paths);
std::string resolve_paths(const std::vector<std::string>& paths);
Result<std::string> dirname_of(std::string_view path);
Result<std::string> extname_of(std::string_view path);
Result<std::string> basename_of(std::string_view path, std::optional<std::string_view> ext);

}  // namespace ombrix::framework
