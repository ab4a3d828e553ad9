// Wall time of one console command of the executable, against starting /bin/true.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support.hpp"

extern char** environ;

namespace {

// Starts the program with its output on /dev/null and waits for it; answers its exit code.
int run(const char* path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_BinTrue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run("/bin/true", {}));
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OmbrixVersion(benchmark::State& state) {
    for (auto _ : state)
        if (run(OMBRIX_BINARY, {"--version"}) != 0) state.SkipWithError("ombrix --version failed");
}
BENCHMARK(BM_OmbrixVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OmbrixWindowListOneWindow(benchmark::State& state) {
    ombrix::test::TempFolder folder;
    ombrix::test::FakeWindow window(folder.path(), "1a2b3c4d", nlohmann::json{{"focused", true}});
    ::setenv("OMBRIX_RUNTIME_DIR", folder.path().c_str(), 1);
    for (auto _ : state)
        if (run(OMBRIX_BINARY, {"window", "list"}) != 0) state.SkipWithError("ombrix window list failed");
    ::unsetenv("OMBRIX_RUNTIME_DIR");
}
BENCHMARK(BM_OmbrixWindowListOneWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
