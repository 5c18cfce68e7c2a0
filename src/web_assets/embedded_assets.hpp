#pragma once
// The embedded interface of the executable: defined by the unit that
// tools/asset_table_gen writes at build time. Only the desktop executable
// links it; tests build their own tables.
#include "app_context/application_context.hpp"

namespace tandemix::app_context::generated {

const EmbeddedAssets& embedded_assets();

}  // namespace tandemix::app_context::generated
