// The supervisor helper, installed beside the desktop part: see supervisor.cpp.

#include "base/process/process.hpp"

int main(int argc, char** argv) { return ombrix::process::run_supervisor(argc, argv); }
