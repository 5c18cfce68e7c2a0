#pragma once
// The window's drag-and-drop events as the page receives them: files dragged
// from other applications onto the main window (platform/gtk/drops).
//   "tandemix://drag-enter" and "tandemix://drag-drop" {paths, position},
//   "tandemix://drag-over" {position}, "tandemix://drag-leave" null.
// Plain values.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace tandemix::platform {

inline constexpr std::string_view kDragEnterEvent = "tandemix://drag-enter";
inline constexpr std::string_view kDragOverEvent = "tandemix://drag-over";
inline constexpr std::string_view kDragLeaveEvent = "tandemix://drag-leave";
inline constexpr std::string_view kDragDropEvent = "tandemix://drag-drop";

struct DragPosition {
  int x = 0;
  int y = 0;
};
inline auto json_fields(const DragPosition*) {
  return std::make_tuple(json_field("x", &DragPosition::x), json_field("y", &DragPosition::y));
}

// Enter (no paths known yet) and drop.
struct DragDropPayload {
  std::vector<std::string> paths;
  DragPosition position;
};
inline auto json_fields(const DragDropPayload*) {
  return std::make_tuple(json_field("paths", &DragDropPayload::paths),
                         json_field("position", &DragDropPayload::position));
}

struct DragOverPayload {
  DragPosition position;
};
inline auto json_fields(const DragOverPayload*) {
  return std::make_tuple(json_field("position", &DragOverPayload::position));
}

}  // namespace tandemix::platform
