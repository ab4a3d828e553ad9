// Build step: embeds a folder into the executable. Every file becomes one Brotli stream; the streams
// are written one after another into a blob that the generated source includes with `.incbin`, so the
// compiler never sees the bytes as an array of numbers, and the generated table lists each file's key,
// offset and sizes in byte order of the keys.
//
// Usage: embed_assets <folder> <out.cpp> <out.bin> <function name>
// A folder that does not exist embeds as an empty table.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    fs::path path;
    std::string data;
    std::string compressed;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(File& file) {
    size_t size = BrotliEncoderMaxCompressedSize(file.data.size());
    if (size == 0) size = file.data.size() + 1024;
    file.compressed.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.data.size(),
                               reinterpret_cast<const uint8_t*>(file.data.data()), &size,
                               reinterpret_cast<uint8_t*>(file.compressed.data())))
        return false;
    file.compressed.resize(size);
    return true;
}

std::string script_hash(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char text[4 * EVP_MAX_MD_SIZE / 3 + 4];
    int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return "sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

// A C++ string literal that holds `text` byte for byte.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: embed_assets <folder> <out.cpp> <out.bin> <function name>\n");
        return 2;
    }
    fs::path root = argv[1];
    std::string function = argv[4];
    std::vector<File> files;
    std::error_code error;
    if (fs::is_directory(root, error)) {
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (!it->is_regular_file()) continue;
            auto relative = fs::relative(it->path(), root).generic_string();
            files.push_back({"/" + relative, it->path(), {}, {}});
        }
        if (error) {
            std::fprintf(stderr, "embed_assets: cannot list %s: %s\n", root.c_str(), error.message().c_str());
            return 1;
        }
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    // Highest quality takes a while per megabyte, so the files are compressed on a few threads.
    std::atomic<size_t> next = 0;
    std::atomic<bool> failed = false;
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            for (size_t n; (n = next++) < files.size();) {
                files[n].data = read_all(files[n].path);
                if (!compress(files[n])) failed = true;
            }
        });
    for (auto& t : threads) t.join();
    if (failed) {
        std::fprintf(stderr, "embed_assets: compression failed\n");
        return 1;
    }

    std::vector<std::string> hashes;
    for (const auto& f : files)
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) hashes.push_back(script_hash(f.data));
    std::sort(hashes.begin(), hashes.end());

    std::ofstream blob(argv[3], std::ios::binary | std::ios::trunc);
    std::string table;
    size_t offset = 0;
    for (const auto& f : files) {
        blob.write(f.compressed.data(), static_cast<std::streamsize>(f.compressed.size()));
        table += "    {" + literal(f.key) + "sv, " + std::to_string(offset) + "u, " + std::to_string(f.compressed.size()) +
                 "u, " + std::to_string(f.data.size()) + "u},\n";
        offset += f.compressed.size();
    }
    blob.close();

    std::string symbol = "ombrix_embedded_" + function;
    std::string blob_path = fs::absolute(argv[3]).string();
    std::string out;
    out += "// Generated by embed_assets from " + root.generic_string() + "; do not edit.\n";
    out += "#include <string_view>\n\n#include \"context/asset_data.hpp\"\n\nusing namespace std::literals;\n\n";
    out += "asm(\".section .rodata\\n.balign 16\\n.globl " + symbol + "\\n.hidden " + symbol + "\\n.type " + symbol +
           ", @object\\n" + symbol + ":\\n.incbin \" " + literal("\"" + blob_path + "\"") + " \"\\n.byte 0\\n.previous\\n\");\n";
    out += "extern \"C\" const unsigned char " + symbol + "[];\n\nnamespace ombrix::context {\n\nnamespace {\n\n";
    out += "constexpr AssetEntry kEntries[] = {\n" + table + "    {\"\"sv, 0u, 0u, 0u},\n};\n\n";
    out += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) out += "    " + literal(h) + "sv,\n";
    out += "    \"\"sv,\n};\n\n}  // namespace\n\n";
    out += "const AssetTableData& " + function + "() {\n";
    out += "    static const AssetTableData data{" + symbol + ", std::span(kEntries, " + std::to_string(files.size()) +
           "), std::span(kScriptHashes, " + std::to_string(hashes.size()) + ")};\n    return data;\n}\n\n";
    out += "}  // namespace ombrix::context\n";

    // Leave the source untouched when nothing changed, so nothing recompiles needlessly.
    if (read_all(argv[2]) != out) std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << out;
    return 0;
}
