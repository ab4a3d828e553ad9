// The cost of serving the largest asset: looking it up in the embedded table and decompressing its
// Brotli stream, beside reading the same bytes uncompressed from a file and beside copying them.

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "context/assets.hpp"

namespace ombrix::context {
// Defined in another source that is linked into this benchmark, so the namespace and name here
// must match that definition.
const AssetTableData& bench_assets();
}

namespace {

using ombrix::context::AssetTable;

// Looks the asset up by its request path afresh in each iteration, so lookup and unpacking are
// both timed; building the table is not.
void ServeFromTable(benchmark::State& state) {
    AssetTable table(ombrix::context::bench_assets());
    size_t size = 0;
    for (auto _ : state) {
        auto asset = table.find_request("/bundle.js");
        if (!asset) state.SkipWithError("asset missing");
        size = asset->bytes.size();
        benchmark::DoNotOptimize(asset->bytes.data());
    }
    // The rate counts the bytes handed out, not the stored ones, so it compares directly with the
    // file and copy figures.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["compressed"] = static_cast<double>(table.entry("/bundle.js")->compressed);
    state.counters["size"] = static_cast<double>(size);
}

void ReadFromFile(benchmark::State& state) {
    size_t size = 0;
    for (auto _ : state) {
        // Opened at its end so that tellg gives the file's size; without the seek back to 0 the
        // read would get nothing.
        std::ifstream in(OMBRIX_BUNDLE, std::ios::binary | std::ios::ate);
        std::vector<std::uint8_t> bytes(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void CopyInMemory(benchmark::State& state) {
    AssetTable table(ombrix::context::bench_assets());
    // Found once, outside the loop, so that no lookup is timed.
    auto source = *table.find("/bundle.js");
    for (auto _ : state) {
        // The vector zero-fills itself first, so the figure covers allocation, zeroing and the
        // copy.
        std::vector<std::uint8_t> copy(source.bytes.size());
        std::memcpy(copy.data(), source.bytes.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.bytes.size()));
}

BENCHMARK(ServeFromTable)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
