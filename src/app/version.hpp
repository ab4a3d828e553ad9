#pragma once

namespace ombrix::app {

// The package version of this build as text, as the packaged configuration writes it.
const char* package_version_text();

}  // namespace ombrix::app
