#pragma once
// What the app scheme serves: a lookup from a request path to bytes and a MIME type. The program's
// embedded table implements it; tests serve a folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/channel.hpp"

namespace ombrix::framework {

struct Asset {
    Bytes bytes;
    std::string mime;
};

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // path is the request's decoded path with its leading slash ("/", "/assets/a.js"). Called on the
    // main thread.
    virtual std::optional<Asset> get(std::string_view path) = 0;
};

// The MIME type for a file name, from its extension; "application/octet-stream" when unknown.
std::string mime_for(std::string_view name);

// Serves the files of one folder; "/" answers index.html. Paths that would leave the folder are not found.
std::shared_ptr<AssetSource> folder_assets(std::filesystem::path root);

}  // namespace ombrix::framework
