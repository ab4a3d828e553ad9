// The report address of the crash probe: the program's own start-up and pages, built with a report
// address that names a collector on the loopback port the test gives. Only this test executable
// reads the variable; the program's address is fixed when it is built.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "src/app/crash_report/crash_report.hpp"

namespace ombrix::app::crash_report {

std::string_view build_dsn() {
    static const std::string dsn = [] {
        const char* port = std::getenv("OMBRIX_TEST_COLLECTOR_PORT");
        return port ? fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", port) : std::string();
    }();
    return dsn;
}

}  // namespace ombrix::app::crash_report
