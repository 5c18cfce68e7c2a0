/*
 * Runs start-up in a fixed order. The workspace database comes first and is the only step whose
 * failure stops start-up. Help Desk registration, the deep-link listener and the npm folders
 * follow, and a failure in any of them is only logged. A second launch only brings the main window
 * forward.
 */
#include "main/setup_hook.hpp"

#include "db/database.hpp"
#include "logging/logger.hpp"
#include "mcp/server_records.hpp"
#include "mcp/transport.hpp"
#include "workspace/help_desk.hpp"
#include "workspace/startup.hpp"

namespace tandemix {

namespace {
constexpr const char* kLogTarget = "quillmar_tandemix";
}

Result<void> run_setup_hook(App& app, deep_link::DeepLinkSource& deep_links) {
  TLOG_INFO(kLogTarget, "🗄️ Initializing database");
  {
    // The scope closes this setup connection before a fresh one is opened below for the Help Desk
    // registration.
    auto conn = workspace::init_workspace_db(app);
    if (!conn) return tl::unexpected(conn.error());
  }  // the connection closes here
  TLOG_INFO(kLogTarget, "✅ Database initialized successfully");

  TLOG_INFO(kLogTarget, "📚 Checking Help Desk documentation registration");
  // An immediately invoked lambda lets a failed open and a failed registration share one warning
  // path, so neither stops start-up.
  Result<void> docs = [&app]() -> Result<void> {
    auto conn = db::open_connection(db::get_db_path(app));
    if (!conn) return tl::unexpected(conn.error());
    return workspace::register_help_desk_docs_as_resources(*conn, app);
  }();
  if (docs)
    TLOG_INFO(kLogTarget, "✅ Help Desk documentation verified");
  else
    TLOG_WARN(kLogTarget, "⚠️ Failed to ensure Help Desk docs registered: {}",
              docs.error().message());

  // The handler captures `app` by reference, so `app` must outlive the deep-link source's
  // listening.
  deep_links.listen(
      [&app](const std::string& payload) { deep_link::handle_deep_link_event(app, payload); });

  TLOG_INFO(kLogTarget, "📦 Initializing npm directories for bundled Node.js");
  // Unused installs are swept only when the npm folders were set up, and a failed sweep is only a
  // warning.
  if (auto npm = mcp::transport::initialize_npm_directories(); !npm)
    TLOG_ERROR(kLogTarget, "Failed to initialize npm directories: {}", npm.error().message());
  else if (auto swept = mcp::records::remove_unused_installs(app); !swept)
    TLOG_WARN(kLogTarget, "⚠️ Failed to remove unused npm installs: {}",
              swept.error().message());
  return {};
}

void on_second_instance(App& app) {
  TLOG_INFO(kLogTarget, "🔄 Single instance activated - bringing window to front");
  // When the main window cannot be brought forward, the success line is skipped and nothing else
  // happens.
  if (!deep_link::bring_main_forward(app)) return;
  TLOG_INFO(kLogTarget, "🎯 Focused main window from single instance handler");
}

}  // namespace tandemix
