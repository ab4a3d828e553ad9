#pragma once
// The form of a folder embedded into the executable at build time: one Brotli stream per file, kept
// one after another in a read-only blob, and a table of entries sorted by key. The build step
// (embed/embed_assets.cpp) writes one such table per embedded folder.

#include <cstdint>
#include <span>
#include <string_view>

namespace ombrix::context {

struct AssetEntry {
    std::string_view key;        // "/index.html": the path in the folder, with one leading slash
    std::uint64_t offset;        // of the file's Brotli stream in the blob
    std::uint64_t compressed;    // bytes of the stream
    std::uint64_t size;          // bytes once decompressed
};

struct AssetTableData {
    const unsigned char* blob;
    std::span<const AssetEntry> entries;  // in byte order of their keys
    // "sha256-<Base64>" of every script in the folder, sorted by the Base64 text.
    std::span<const std::string_view> script_hashes;
};

// The folder of pages named by the build setting OMBRIX_WEB_DIR.
const AssetTableData& web_assets();
// The images of the default window icon.
const AssetTableData& icon_images();

}  // namespace ombrix::context
