/*
 * Runs the built executable through a shell and checks what it prints and its exit code.
 */
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Run {
    std::string out;
    int code;
};

Run run(const std::string& args) {
    std::string command = std::string(OMBRIX_BINARY) + " " + args;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 256> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
    // release() gives up ownership first, so the deleter does not close the stream again; pclose
    // returns the wait status that holds the code.
    int status = pclose(pipe.release());
    return {out, WEXITSTATUS(status)};
}

}  // namespace

TEST(Executable, PrintsThePackageVersion) {
    auto [out, code] = run("--version");
    EXPECT_EQ(out, "ombrix 2026.1.1\n");
    EXPECT_EQ(code, 0);
}
