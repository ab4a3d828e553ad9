// A test probe (the crash probe, the update probe) is one executable with every part linked in: its
// desktop part is called, not loaded.

#include "src/app/startup/startup.hpp"

int main(int argc, char** argv) {
    return ombrix::app::startup::run_application(argc, argv, []() -> ombrix::Result<ombrix::app::startup::DesktopMain> {
        return &ombrix_desktop_main;
    });
}
