#pragma once
// The asset table: the embedded folder of pages, looked up the way the app scheme asks for them and
// decompressed one file per request, so the interface is never held decompressed as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/asset_data.hpp"

namespace ombrix::context {

struct FoundAsset {
    std::string_view key;  // the table key that answered ("/index.html" for a route of the interface)
    std::vector<std::uint8_t> bytes;
};

class AssetTable {
public:
    explicit AssetTable(const AssetTableData& data) : m_data(&data) {}

    // The entry stored under exactly this key, or null.
    const AssetEntry* entry(std::string_view key) const;

    // Answers a request for an already percent-decoded path: one trailing slash is dropped, an empty
    // path means "index.html", and a path that is not in the table is tried with ".html", then with
    // "/index.html", then "index.html" itself is answered, so that every route of the single-page
    // interface reaches the main page. Fails when none is there or the stored stream is damaged.
    Result<FoundAsset> find(std::string_view decoded_path) const;

    // The same for a path as it stands in a request, percent escapes included.
    Result<FoundAsset> find_request(std::string_view raw_path) const;

    // The decompressed bytes of one entry.
    Result<std::vector<std::uint8_t>> decompress(const AssetEntry& entry) const;

    const AssetTableData& data() const { return *m_data; }

private:
    const AssetTableData* m_data;
};

// Decodes %XX escapes; a '%' that does not start a valid escape stands for itself.
std::string percent_decode(std::string_view text);

}  // namespace ombrix::context
