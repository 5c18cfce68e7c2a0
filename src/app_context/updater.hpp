#pragma once
// The updater: the "updater" plugin settings and their start-up check, the
// update check against the configured endpoints, the download with progress
// and signature verification, and the installation into the application's
// folder.
//
// Linux install model: the application lives in a folder of its own (the
// executable's folder). A verified .tar.gz is extracted into a sibling
// folder, the running folder is renamed aside, the new one renamed into
// place, and the old one removed; any failure puts the old folder back.
// Nothing runs with raised privileges and no shell is involved.
//
// All functions block; call them from worker threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::app_context::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file; empty: updates off
  std::string install_mode = "passive";
  bool dangerous_insecure_transport = false;
  // Loopback http endpoints are accepted (test builds point here).
  bool allow_loopback_http = false;
};

// Reads and checks the "updater" entry of the plugin settings; the failure
// text ends the application's start.
Result<Settings> read_settings(const Json& entry);

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  Json raw_json;
  std::string download_url;
  std::string signature;
};

struct CheckOptions {
  http::Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> target;  // replaces the platform key
  bool allow_downgrades = false;
};

// The newer update, or nothing. `current_version` is the running version.
Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version,
                                    const CheckOptions& options,
                                    const CancelToken& cancel = CancelToken::none());

// Progress messages as the page reads them:
// {"event":"Started","data":{"contentLength":N|absent}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using ProgressSink = std::function<void(const Json& message)>;

// Downloads the archive and verifies its signature; answers the verified bytes.
Result<std::string> download(const Settings& settings, const Update& update,
                             const ProgressSink& progress, const http::Headers& headers,
                             std::optional<std::chrono::milliseconds> timeout,
                             const CancelToken& cancel = CancelToken::none());

// Moves `staging` into the place of `app_dir`; on failure `app_dir` is
// left (or put back) as it was.
Result<void> swap_in(const std::filesystem::path& staging, const std::filesystem::path& app_dir);

// Replaces `app_dir` with the archive's single top-level folder.
Result<void> install(std::string_view archive_bytes, const std::filesystem::path& app_dir);

// Semantic version order with build metadata ranked above none.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace tandemix::app_context::updater
