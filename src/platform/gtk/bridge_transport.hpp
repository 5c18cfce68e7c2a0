#pragma once
// The page bridge's transport: the page's calls arrive as script messages
// with a reply and go to the bridge rules (main/bridge.hpp); events go into
// the pages with a script call. The rest of Desktop::State's event delivery
// (emit_to_pages, page_ready) is defined beside it. UI thread only.
#include "platform/gtk/state.hpp"

namespace tandemix::platform::gtk {

// Registers the bridge's message handler on the window's content manager and
// routes its messages; the window then takes events.
void attach_bridge(WindowRecord& record, WebKitUserContentManager* content);

}  // namespace tandemix::platform::gtk
