/*
 * Answers the package version as text that lives as long as the program.
 */
#include "src/lib/version.hpp"

namespace ombrix {

const char* package_version_text() { return "2026.1.1"; }

}  // namespace ombrix
