#pragma once
// The packaged context in the desktop framework's own types: the capability its access check reads
// and the asset source its app scheme serves from.

#include <memory>

#include "base/result.hpp"
#include "context/assets.hpp"
#include "context/capability.hpp"
#include "context/config.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/assets.hpp"

namespace ombrix::context {

// Every entry is local, with its own compiled copies of the window patterns. A pattern that does not
// compile fails the whole capability.
Result<framework::ResolvedCapability> resolved_capability(const CapabilityData& data = capability());

// Serves the table: the framework hands over the request's decoded path; the answer carries the MIME
// type of the file that answered (a route of the interface answers index.html as text/html).
std::shared_ptr<framework::AssetSource> asset_source(AssetTable table);

}  // namespace ombrix::context
