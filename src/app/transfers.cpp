/*
 * Raises the shared cancel flag; a download sees it when it next asks `cancelled()`.
 */
#include "src/app/transfers.hpp"

namespace ombrix::app {

void cancel_robot_download(CancelDownload& cancel) { cancel.cancel(); }

}  // namespace ombrix::app
