#include "src/updater/updater.hpp"

namespace ombrix::updater {

// The program trusts the system's certificate authorities, the packaged key and the packaged update
// host, and nothing else.
void apply_build_seam(UpdaterSettings&) {}

}  // namespace ombrix::updater
