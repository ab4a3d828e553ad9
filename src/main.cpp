#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "src/agent/front.hpp"
#include "src/lib/version.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = ombrix::agent::run_command_line(ombrix::package_version_text(), args);
    if (auto* exit = std::get_if<ombrix::agent::ExitOutcome>(&outcome)) return exit->code;
    std::fprintf(stderr, "ombrix: the desktop program is not built yet\n");
    return 1;
}
