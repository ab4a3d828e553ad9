/*
 * Hands the command line to `run_application` and returns its exit code.
 */
#include "src/app/startup/startup.hpp"

int main(int argc, char** argv) { return ombrix::app::startup::run_application(argc, argv); }
