#pragma once

namespace ombrix {

// The package version of this build, as the packaged configuration writes it.
inline constexpr const char* kPackageVersion = "2026.1.1";

}  // namespace ombrix
