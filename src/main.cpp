#include "src/lib/startup/startup.hpp"

int main(int argc, char** argv) { return ombrix::startup::run_application(argc, argv); }
