/*
 * Finds a file in an embedded folder and returns its bytes decompressed. A raw request path is
 * percent-decoded by find_request and passed to find, which derives candidate keys; entry looks
 * each one up, and decompress unpacks the first hit. The table is only read and no result is kept,
 * so each hit is decompressed anew.
 */
#include "context/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace ombrix::context {

// Binary search, which relies on the table's key order; null when no key matches exactly.
const AssetEntry* AssetTable::entry(std::string_view key) const {
    auto entries = m_data->entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != entries.end() && it->key == key ? &*it : nullptr;
}

Result<std::vector<std::uint8_t>> AssetTable::decompress(const AssetEntry& entry) const {
    std::vector<std::uint8_t> out(entry.size);
    size_t size = out.size();
    auto result = BrotliDecoderDecompress(entry.compressed, m_data->blob + entry.offset, &size, out.data());
    // `size` goes in as the buffer's capacity and comes back as the bytes written, so a stream
    // shorter than the table says also fails.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size)
        return fail(fmt::format("asset {} is damaged", entry.key));
    return out;
}

Result<FoundAsset> AssetTable::find(std::string_view path) const {
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string name = path.empty() ? "index.html" : std::string(path.starts_with('/') ? path.substr(1) : path);
    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an
    // unknown path gets the start page. A damaged hit returns its error without trying the next
    // key.
    for (const auto& key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
        if (const AssetEntry* e = entry(key)) return FoundAsset{e->key, TRY(decompress(*e))};
    }
    return fail(fmt::format("asset not found: {}", name));
}

Result<FoundAsset> AssetTable::find_request(std::string_view raw_path) const { return find(percent_decode(raw_path)); }

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // "%2F" becomes "/", while a percent sign without two hex digits after it, as in "100%",
        // stays as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace ombrix::context
