#include <cstdio>
#include <cstring>

#include "src/lib/version.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("ombrix %s\n", ombrix::package_version_text());
        return 0;
    }
    std::fprintf(stderr, "ombrix: the desktop program is not built yet\n");
    return 2;
}
