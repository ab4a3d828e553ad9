// The strict reader against nlohmann::json::parse on the same generated document of about 250 KB:
// objects of schema-like records, arrays, strings with escapes and non-ASCII text, integers and
// doubles, indented with tabs and CRLF line ends like the agent API description.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace {

// Builds the text from a fixed seed, so every run and both readers get the same bytes.
std::string generate_document() {
    // A C++ hex escape takes in every hex digit that follows it, so the text after \xa9 must not
    // begin with 0-9 or a-f.
    std::string out = "{\r\n\t\"apiVersion\": 2,\r\n\t\"instructions\": \"Use the \\\"window\\\" commands.\\nThen call "
                      "\\u00e9tape \xc3\xa9t\xc3\xa9.\",\r\n\t\"commands\": [";
    std::uint64_t seed = 42;
    auto next = [&] {
        // Unsigned overflow wraps modulo 2^64, which this generator relies on. The shift keeps the
        // upper 31 bits, since the low bits of such a sequence repeat after short periods.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return seed >> 33;
    };
    // The size is tested before a record is added, so the text ends past 250,000 bytes by at most
    // about one record.
    for (int i = 0; out.size() < 250'000; ++i) {
        // The comma goes before each record but the first, as JSON allows none after the last.
        if (i) out += ",";
        out += "\r\n\t\t{\r\n\t\t\t\"name\": \"group" + std::to_string(i) + "_action\",\r\n";
        out += "\t\t\t\"description\": \"Moves pane " + std::to_string(next() % 1000) +
               " to the \\\"left\\\" side.\\r\\nSecond line\\twith tab \xe2\x86\x92 arrow.\",\r\n";
        out += "\t\t\t\"inputSchema\": {\r\n\t\t\t\t\"type\": \"object\",\r\n\t\t\t\t\"properties\": {";
        for (int p = 0; p < 4; ++p) {
            if (p) out += ",";
            // The bounds are ±(2^53 - 1), which a double also holds exactly; a default such as
            // 512.25 is exact in binary too.
            out += "\r\n\t\t\t\t\t\"prop" + std::to_string(p) + "\": {\"type\": \"integer\", \"minimum\": -9007199254740991, "
                   "\"maximum\": 9007199254740991, \"default\": " +
                   std::to_string(next() % 100000) + ".25, \"enum\": [1, 2.5, -3e-4, true, false, null]}";
        }
        out += "\r\n\t\t\t\t},\r\n\t\t\t\t\"required\": [\"prop0\", \"prop1\"],\r\n\t\t\t\t\"additionalProperties\": false\r\n\t\t\t},";
        // True for records 0, 7, 14 and so on.
        out += "\r\n\t\t\t\"bridge\": false,\r\n\t\t\t\"capture\": " + std::string(i % 7 ? "false" : "true") + "\r\n\t\t}";
    }
    out += "\r\n\t]\r\n}\r\n";
    return out;
}

// Built on the first call and then shared; callers fetch it before their loop, so generation is
// not timed.
const std::string& document() {
    static const std::string text = generate_document();
    return text;
}

void ours(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // The value is destroyed at the end of each iteration, so freeing it is timed here as in
        // the peer.
        auto value = ombrix::json::parse(text);
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ours)->Name("parse/ombrix");

void peer(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // Throws on malformed input, so there is no result to check.
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(peer)->Name("parse/nlohmann");

// The values both readers build must agree, or the comparison means nothing.
void same_values(benchmark::State& state) {
    const std::string& text = document();
    // Compared once before the loop, which only gives the framework its iteration.
    bool same = ombrix::json::parse(text).value() == nlohmann::json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(same);
    if (!same) state.SkipWithError("the two readers built different values");
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(same_values)->Name("parse/agree")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
