// The simulator's output reader on one long line against the same bytes as ordinary lines, in one run.
// A writer thread fills a pipe in 64 KiB writes while read_simulator_output cuts and files what it
// reads, as it does for a running wrapper; one iteration ends at the end of the pipe. The long line at
// two sizes shows whether its cost grows with its length alone: a reader that searched a line from
// its start after every read spent 16-34 s on one 64 MiB line.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "src/simulator/output.hpp"

namespace {

using ombrix::UniqueFd;
using ombrix::simulator::SimulatorOutput;

constexpr std::size_t kMiB = 1u << 20;

// `size` bytes that end with a line feed: one line, or lines of 80 bytes.
std::string output_bytes(std::size_t size, bool one_line) {
    std::string bytes(size, 'a');
    if (one_line) {
        bytes.back() = '\n';
    } else {
        for (std::size_t i = 79; i < size; i += 80) bytes[i] = '\n';
        bytes.back() = '\n';
    }
    return bytes;
}

void read_through_pipe(benchmark::State& state, bool one_line) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    const std::string bytes = output_bytes(size, one_line);
    for (auto _ : state) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe2 failed");
            return;
        }
        UniqueFd read_end(ends[0]), write_end(ends[1]);
        std::thread writer([&, fd = std::move(write_end)] {
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t written = ::write(fd.get(), bytes.data() + done, std::min<std::size_t>(64 * 1024, bytes.size() - done));
                if (written <= 0) return;
                done += static_cast<std::size_t>(written);
            }
        });
        auto output = std::make_shared<SimulatorOutput>();
        output->reader_started();
        ombrix::simulator::read_simulator_output(output, std::move(read_end), -1);
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_OneLine(benchmark::State& state) { read_through_pipe(state, true); }
void BM_LinesOf80Bytes(benchmark::State& state) { read_through_pipe(state, false); }

BENCHMARK(BM_OneLine)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinesOf80Bytes)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
