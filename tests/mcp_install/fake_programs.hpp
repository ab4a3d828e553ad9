#pragma once
// Fake command-line programs for the installer tests: shell scripts that record their arguments and
// end the way a test asks.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ombrix::test {

// Writes an executable script `folder/name` that appends each argument on a line of its own, then
// "--end--", to `folder/name.args`, runs `body` and exits with `code`.
inline std::string write_fake_program(const std::string& folder, const std::string& name, int code = 0,
                                      const std::string& body = "") {
    std::string path = folder + "/" + name;
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$@\" --end-- >> '" << path << ".args'\n"
           << body << "\n"
           << "exit " << code << "\n";
    script.close();
    ::chmod(path.c_str(), 0755);
    return path;
}

// What the fake program at `path` recorded; empty when it never ran.
inline std::string recorded_args(const std::string& path) {
    std::ifstream in(path + ".args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ombrix::test
