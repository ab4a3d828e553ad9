// Writes the desktop entry of an installed program: the entry the deep-link plugin describes, for
// the schemes of the packaged configuration, starting the executable at the given path. Run by the
// install step, so that the entry names the executable where it was installed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "context/config.hpp"
#include "framework/plugins/deep_link/deep_link.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <installed executable> <entry file>\n", argv[0]);
        return 2;
    }
    auto config = ombrix::context::packaged_config();
    auto schemes = ombrix::plugins::deep_link::schemes_from_config(config.plugins.value("deep-link", nlohmann::json()));
    if (!schemes) {
        std::fprintf(stderr, "the packaged deep-link schemes are unusable: %s\n", schemes.error().c_str());
        return 1;
    }
    std::filesystem::path output = argv[2];
    std::error_code error;
    std::filesystem::create_directories(output.parent_path(), error);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << ombrix::plugins::deep_link::desktop_entry(argv[1], *schemes);
    file.close();
    if (!file) {
        std::fprintf(stderr, "could not write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
