/*
 * Turns a cancel command into the flag that the running download polls.
 */
#include "src/lib/transfers.hpp"

namespace ombrix::files {

void cancel_robot_download(CancelDownload& cancel) { cancel.cancel(); }

}  // namespace ombrix::files
