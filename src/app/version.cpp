/*
 * Answers a string literal, valid for the whole process and never freed.
 */
#include "src/app/version.hpp"

namespace ombrix::app {

const char* package_version_text() { return "2026.1.1"; }

}  // namespace ombrix::app
