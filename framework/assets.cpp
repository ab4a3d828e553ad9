/*
 * Looks up request paths in one folder and pairs the bytes found with a MIME type taken from the
 * file's extension. A path is made relative and normalized, then checked, and only then joined to
 * the root and read. A path that fails a step gives no asset rather than an error.
 */
#include "framework/assets.hpp"

#include <utility>

#include "base/folders/files.hpp"

namespace ombrix::framework {

std::string mime_for(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".html", "text/html"},        {".js", "text/javascript"},        {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"},     {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},             {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".webp", "image/webp"},           {".ico", "image/x-icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},          {".txt", "text/plain"},
        {".mp4", "video/mp4"},         {".glb", "model/gltf-binary"},     {".webmanifest", "application/manifest+json"},
    };
    // The suffix is compared with case: "a.woff2" does not match ".woff" but does match ".woff2",
    // while "A.PNG" falls through to the default.
    for (auto [ext, mime] : table)
        if (name.ends_with(ext)) return std::string(mime);
    return "application/octet-stream";
}

namespace {

class FolderAssets : public AssetSource {
public:
    explicit FolderAssets(std::filesystem::path root) : m_root(std::move(root)) {}

    std::optional<Asset> get(std::string_view path) override {
        std::filesystem::path relative = std::string(path == "/" || path.empty() ? "/index.html" : path);
        // The leading slash has to go, since joining an absolute path to m_root would replace the
        // root.
        relative = relative.relative_path().lexically_normal();
        // After normalizing, a ".." that climbs out can only stand first: "/a/../../b" becomes
        // "../b" and is refused, "/a/../b" becomes "b".
        if (relative.empty() || *relative.begin() == "..") return std::nullopt;
        std::error_code error;
        if (!std::filesystem::is_regular_file(m_root / relative, error)) return std::nullopt;
        auto content = folders::read_file(m_root / relative);
        if (!content) return std::nullopt;
        return Asset{Bytes(content->begin(), content->end()), mime_for(relative.string())};
    }

private:
    std::filesystem::path m_root;
};

}  // namespace

std::shared_ptr<AssetSource> folder_assets(std::filesystem::path root) {
    return std::make_shared<FolderAssets>(std::move(root));
}

}  // namespace ombrix::framework
