#pragma once
// Running the export coroutines on a small runtime, solid test frames, and reading videos back with the
// ffprobe and ffmpeg tools.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "src/capture/capture.hpp"
#include "tests/support/run_task.hpp"

namespace video_test {

using namespace ombrix;

using test_runtime::run;
using test_runtime::spawn;
using test_runtime::workers;

inline capture::CapturedImage solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> rgb) {
    capture::CapturedImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = rgb[0];
        image.pixels[i + 1] = rgb[1];
        image.pixels[i + 2] = rgb[2];
        image.pixels[i + 3] = 255;
    }
    return image;
}

// What a command prints on standard output; empty when it fails.
inline std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        if (::pclose(pipe) != 0) return {};
    }
    return out;
}

struct Probe {
    std::string codec, profile, frame_rate;
    int width = 0, height = 0, frames = 0;
};

// The first video stream of the file as ffprobe sees it, frames counted by decoding.
inline Probe probe(const std::string& path) {
    auto text = output_of("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
                          path + "'");
    Probe p;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(at, end - at);
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            auto key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "codec_name") p.codec = value;
            else if (key == "profile") p.profile = value;
            else if (key == "r_frame_rate") p.frame_rate = value;
            else if (key == "width") p.width = std::stoi(value);
            else if (key == "height") p.height = std::stoi(value);
            else if (key == "nb_read_frames") p.frames = std::stoi(value);
        }
        at = end + 1;
    }
    return p;
}

// Every decoded frame of the file as RGB bytes.
inline std::vector<std::uint8_t> decoded_rgb(const std::string& path) {
    auto text = output_of("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline bool near(std::array<std::uint8_t, 3> got, std::array<std::uint8_t, 3> want, int tolerance = 12) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(got[i]) - int(want[i])) > tolerance) return false;
    return true;
}

}  // namespace video_test
