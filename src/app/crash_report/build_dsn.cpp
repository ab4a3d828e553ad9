#include "src/app/crash_report/crash_report.hpp"

// Set by the build (CMake cache setting OMBRIX_CRASH_DSN); the environment never replaces it.
#ifndef OMBRIX_CRASH_DSN
#define OMBRIX_CRASH_DSN ""
#endif

namespace ombrix::app::crash_report {

std::string_view build_dsn() { return OMBRIX_CRASH_DSN; }

}  // namespace ombrix::app::crash_report
