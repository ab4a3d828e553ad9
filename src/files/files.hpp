#pragma once
// Commands that give pages local files: whole files, logs (xz-compressed ones decoded) and ranges, and
// the admission of a local video to the asset protocol.

#include <lzma.h>

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime/budget.hpp"
#include "framework/answer_buffer.hpp"
#include "src/common/file_io.hpp"

namespace ombrix::files {

struct PathArgs {
    std::string path;
    // Asked to stop once the calling page no longer wants the answer (it left, or its window went): a
    // read that still waits for its share of memory then reads nothing.
    std::stop_token left = {};
};

struct ReadFileRangeArgs {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The asset protocol's scope of local files that a web view may load; the framework implements it.
class AssetScope {
public:
    virtual ~AssetScope() = default;
    // Admits exactly one file; a refusal is answered with the framework's text.
    virtual Status allow_file(const std::string& path) = 0;
};

// The text of a liblzma return code (an lzma_ret) that is a failure; an empty view for one that is
// none. Throws for a code outside liblzma's set.
std::string_view lzma_failure_text(int code);

// Takes a log's decoded bytes while it decodes, so that they can be handed on before the end: each
// decoding step writes straight into room that the parts give it. Called on the decoding thread.
class DecodedParts {
public:
    virtual ~DecodedParts() = default;
    // The decoded size that the log's index tells, before decoding begins. Where the index cannot be
    // read, or is not believed, nothing is called at all and the log is answered whole.
    virtual void expect(std::uint64_t size) = 0;
    // Room for the next step's bytes: at most `wanted` bytes, and none when the parts cannot go on.
    virtual std::span<std::uint8_t> room(std::size_t wanted) = 0;
    // The first `size` bytes of the last room are final: a step that succeeded wrote them.
    virtual void decoded(std::size_t size) = 0;
};

// The host memory that logs being read may hold at once, in bytes: the rings of logs handed on in parts
// and logs answered whole. Each read waits its turn for its share, so that many reads at once cost time,
// not memory; a read that needs more than the whole goes alone. Four rings of a large log decode side by
// side, which keeps the machine's cores busy while the host stays far below 600 MB (80 logs of 64 MiB at
// once peaked at 570-593 MB with room for eight, the rest being the host itself and malloc's arenas).
inline constexpr std::uint64_t kLogMemory = 128u << 20;
runtime::Budget& log_memory();

// Answers the file's bytes, or, when it starts with the xz magic, the decoded bytes of its first xz
// stream. A damaged stream answers what was decoded before the damage, and fails only when nothing was.
// Runs as one job on the blocking pool. Throws when the decoder cannot start at all. `parts`, when
// given and told the size to expect, takes the decoded bytes as they come: the answer then holds none.
Result<common::Bytes> read_log(const PathArgs& args, DecodedParts* parts = nullptr);

// read_log with each decoding call made through `code` in place of liblzma's own: lets tests give the
// decoding steps a decoder that stalls.
using LzmaCode = lzma_ret (*)(lzma_stream*, lzma_action);
Result<common::Bytes> read_log_through(const PathArgs& args, LzmaCode code, DecodedParts* parts = nullptr);

// The whole file, undecoded, into `out`: into a memory file there, the system copying it without its
// bytes passing through this process's memory, so that what the page receives is its own whatever
// later happens to the file.
Status read_file(const PathArgs& args, framework::AnswerBuffer& out);
Result<common::Bytes> read_file(const PathArgs& args);

// At most `length` bytes from `offset`; fewer exactly when the file ends first.
Status read_file_range(const ReadFileRangeArgs& args, framework::AnswerBuffer& out);
Result<common::Bytes> read_file_range(const ReadFileRangeArgs& args);

// Admits one existing file (links followed) to the asset scope.
Status allow_video(AssetScope& scope, const PathArgs& args);

}  // namespace ombrix::files
