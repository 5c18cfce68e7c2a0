// The desktop application's entry point: logger, managed state, the
// application context (built on a thread of its own with an 8 MiB stack),
// then the desktop layer's event loop until the application quits.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app_context/application_context.hpp"
#include "config/endpoints.hpp"
#include "logging/logger.hpp"
#include "main/bootstrap.hpp"
#include "main/restart.hpp"
#include "platform/gtk/desktop.hpp"
#include "platform/gtk/rendering.hpp"
#include "support/os.hpp"
#include "updater/updater.hpp"

using namespace tandemix;

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kContextFailureStatus = 101;

struct ContextJob {
  std::optional<app_context::ApplicationContext> context;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    auto built = app_context::build_application_context(web_assets::generated::embedded_assets(),
                                                        EndpointSet::compiled());
    if (built) {
      job->context = std::move(*built);
    } else {
      TLOG_ERROR("quillmar_tandemix", "{}", built.error().message());
      job->failed = true;
    }
  } catch (const std::exception& e) {
    TLOG_ERROR("quillmar_tandemix", "{}", e.what());
    job->failed = true;
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the context on its own thread and waits for it; the context is
// built nowhere else.
app_context::ApplicationContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr,
                 "Failed to create a thread with an 8 MiB stack for the application context: %s\n",
                 os_error_text(rc).c_str());
    std::_Exit(1);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    const char* const reason = "The generated application context failed during its creation";
    std::fprintf(stderr, "%s\n", reason);
    platform::gtk::show_startup_failure(reason);
    std::exit(kContextFailureStatus);
  }
  return std::move(*job.context);
}

// WebKit's remote inspector: with either variable set, the web context
// serves the inspector on that address, and any local account that connects
// can drive the page and its bridge. Only the automation mode keeps them
// (the WebDriver reaches the page through it). Names of those that were set.
std::vector<const char*> drop_remote_inspector_variables() {
  std::vector<const char*> dropped;
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
    if (!std::getenv(name)) continue;
    ::unsetenv(name);
    dropped.push_back(name);
  }
  return dropped;
}

}  // namespace

int main(int argc, char** argv) {
  platform::gtk::DesktopOptions options;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);

  // Before any thread exists: these change the environment the web
  // processes inherit, and the web context reads it when it starts.
  std::vector<const char*> dropped;
  if (!options.automation) dropped = drop_remote_inspector_variables();
  const bool cpu_painting = platform::gtk::choose_paint_path();
  logging::init_from_env();
  // A test build (loopback addresses, a test update key) reaches nothing and
  // can never update: it says so before anything else, so a copy that
  // shipped by mistake is found from its first line.
  if (endpoints::kTestTable)
    TLOG_WARN("quillmar_tandemix",
              "🧪 Test build: every outside address is a test address and updates take only "
              "the test key; never ship this executable");
  TLOG_INFO("quillmar_tandemix", "🚀 Starting Quillmar Tandemix application");
  if (cpu_painting)
    TLOG_INFO("quillmar_tandemix", "no GPU render node: web pages are painted on the CPU");
  for (const char* name : dropped)
    TLOG_WARN("quillmar_tandemix",
              "{} is ignored: the remote inspector runs only with --automation", name);

  auto data_dir = default_data_dir();
  if (!data_dir) {
    const char* const reason = "Failed to get app data dir: no home folder";
    std::fprintf(stderr, "%s\n", reason);
    platform::gtk::show_startup_failure(reason);
    return 1;
  }
  // Saved now: an installed update replaces the file, and the restart must
  // run the installed one from the same folder.
  const auto executable = running_executable();
  // What an interrupted install left beside our folder.
  updater::remove_stale_update_folders(executable);

  platform::gtk::Desktop desktop(options);
  AppPaths paths{*data_dir, default_resource_dir(), home_dir().value_or(""), executable};
  auto endpoints = EndpointSet::compiled();
#ifdef TANDEMIX_TEST_UPDATE_KEY_OVERRIDE
  endpoints = with_test_update_key(std::move(endpoints));
#endif
  auto app = build_app(paths, endpoints, desktop.event_sink());
  app->set_windows(desktop.windows());
  app->set_opener(desktop.opener());
  app->set_dialogs(desktop.dialogs());
  app->set_restarter(desktop.restarter());

  app_context::ApplicationContext context = build_context_on_thread();
  int status =
      desktop.run(*app, std::move(context), static_cast<int>(args.size()) - 1, args.data());
  if (desktop.restart_requested()) {
    // The page asked for a restart (after an installed update): everything
    // is closed now, so the new version starts in this process's place.
    app.reset();
    auto restarted = restart_into(executable, argv);
    std::fprintf(stderr, "%s\n", restarted.error().message().c_str());
    return 1;
  }
  return status;
}
