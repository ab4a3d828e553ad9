// The update probe's seam: the program's own start-up and update commands, trusting the certificate
// authority, signing key and update host that the test names, and with the package download's
// read-ahead it names. Only this test executable reads these variables; the program's trust is fixed
// when it is built.

#include <cstdlib>
#include <string>

#include "src/updater/updater.hpp"

namespace ombrix::updater {

void apply_build_seam(UpdaterSettings& settings) {
    if (const char* key = std::getenv("OMBRIX_TEST_UPDATE_PUBKEY")) settings.packaged["pubkey"] = key;
    if (const char* host = std::getenv("OMBRIX_TEST_UPDATE_HOST")) {
        settings.update_host = host;
        settings.packaged["endpoints"] = {settings.update_host + "/studio/stable/latest.json"};
    }
    if (const char* ca = std::getenv("OMBRIX_TEST_CA_FILE")) settings.extra_ca_file = ca;
    if (const char* read_ahead = std::getenv("OMBRIX_TEST_UPDATE_READ_AHEAD"))
        settings.package_read_ahead = std::stoul(read_ahead);
}

}  // namespace ombrix::updater
