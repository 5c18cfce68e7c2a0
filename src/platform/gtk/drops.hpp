#pragma once
// Files dragged from other applications onto the main window's web view.
// Such drags are taken away from the web engine (which would navigate to the
// file) and reported to the page as the window's drag-and-drop events:
//   "tandemix://drag-enter" {paths, position}, "tandemix://drag-over"
//   {position}, "tandemix://drag-drop" {paths, position},
//   "tandemix://drag-leave" null.
// Drags that start inside the page stay with the web engine.
//
// UI thread only.
#include <functional>
#include <string>
#include <vector>

#include "support/json_parse.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tandemix::platform::gtk {

struct DropHandlers {
  // Sends one event to the page of this window.
  std::function<void(const std::string& event, const Json& payload)> emit;
  // Called with the dropped paths before the drop event is sent.
  std::function<void(const std::vector<std::string>& paths)> admit;
};

void attach_drop_handling(WebKitWebView* view, DropHandlers handlers);

}  // namespace tandemix::platform::gtk
