#pragma once
// The updater: the "updater" plugin settings and their start-up check, the
// update check against the configured endpoints, the download with progress
// and signature verification, and the installation into the application's
// folder.
//
// Linux install model: the application lives in a folder of its own, the
// folder of the executable as started, marked as ours by the packaging step
// (kAppMarkerName: the version and the top-level entries we ship). A folder
// without the marker is never replaced. A verified .tar.gz is extracted into
// a sibling folder, which is exchanged with the application folder in one
// step (renameat2 RENAME_EXCHANGE; two renames where the file system lacks
// it), and the old one removed; any failure leaves the old folder in place.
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

namespace tandemix::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file; empty: updates off
  std::string install_mode = "passive";
  bool dangerous_insecure_transport = false;
  // Loopback http endpoints are accepted (test builds point here).
  bool allow_loopback_http = false;
};

// The update manifest's platform key of this build ("linux-x86_64").
std::string update_platform_key();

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
inline constexpr std::string_view kProgressEventKey = "event";
inline constexpr std::string_view kProgressDataKey = "data";
inline constexpr std::string_view kProgressStarted = "Started";
inline constexpr std::string_view kProgressChunk = "Progress";
inline constexpr std::string_view kProgressFinished = "Finished";
inline constexpr std::string_view kContentLengthKey = "contentLength";
inline constexpr std::string_view kChunkLengthKey = "chunkLength";
// The messages' shape for the page contract: a record of the event names,
// each holding its data's record (none for "Finished"). A message is one of
// the three: a reader must know each kind (kEachIsAKind), while any one is
// left out of a given message (kEachMayBeLeftOut).
enum class MessageKinds { kEachMayBeLeftOut, kEachIsAKind };
JsonShape progress_message_shape(MessageKinds kinds = MessageKinds::kEachMayBeLeftOut);

// Downloads the archive and verifies its signature; answers the verified bytes.
Result<std::string> download(const Settings& settings, const Update& update,
                             const ProgressSink& progress, const http::Headers& headers,
                             std::optional<std::chrono::milliseconds> timeout,
                             const CancelToken& cancel = CancelToken::none());

// The marker file of an application folder, written by the packaging step.
inline constexpr const char* kAppMarkerName = ".quillmar-tandemix-app";
inline constexpr const char* kNotOwnFolderText =
    "This copy of Quillmar Tandemix was not installed in a folder of its own; updates are "
    "disabled";

struct AppMarker {
  std::string version;
  std::vector<std::string> entries;  // top-level names in the folder that are ours
};

// The marker of `folder`: a JSON object {"version": text, "entries": [names]}.
Result<AppMarker> read_app_marker(const std::filesystem::path& folder);

// The folder of `executable` (the path saved at start) when the marker there
// names the executable: the folder an update may replace. Otherwise fails
// with kNotOwnFolderText.
Result<std::filesystem::path> own_application_folder(const std::filesystem::path& executable);

// own_application_folder(), when the folder also holds nothing its marker
// does not name: the folder install() would replace. Checked before a
// download, so a refused copy fetches nothing.
Result<std::filesystem::path> installable_folder(const std::filesystem::path& executable);

// Moves `staging` into the place of `app_dir`; on failure `app_dir` is
// left (or put back) as it was.
Result<void> swap_in(const std::filesystem::path& staging, const std::filesystem::path& app_dir);

struct InstallOptions {
  // How long an install waits for another one of the same folder to finish
  // before it fails with a sentence.
  std::chrono::milliseconds lock_wait = std::chrono::minutes(2);
  // Tests order installs and clean-ups with these: run once the folder is
  // checked (before the lock is asked for), once the lock is taken, and
  // once the staging folder is complete.
  std::function<void()> before_lock;
  std::function<void()> after_lock;
  std::function<void()> before_swap;
};

// Replaces the application folder of `executable` (the path saved at start)
// with the archive's single top-level folder. Refused without our marker,
// when the folder holds entries the marker does not name (they are not ours
// to remove), when the archive does not carry a marker naming the same
// executable (the restart runs it) and `offered_version` (the version whose
// signature was verified), or when a link of the archive, walked a
// component at a time from its own folder, passes through another link of
// the archive or leaves the archive's folder. An install lock beside the
// folder (".<folder>.lock", in a folder only this user can write) is held
// from before the staging folder exists until the swap is done; an install
// that waited for it goes on only if the folder is still the one it checked.
Result<void> install(std::string_view archive_bytes, const std::filesystem::path& executable,
                     std::string_view offered_version, const InstallOptions& options = {});

// Removes what an interrupted install left beside the application folder of
// `executable`: staging and old folders named ".<folder>.update-<hex>" and
// ".<folder>.old-<hex>". Only beside a folder of our own, and nothing while
// an install holds the install lock (its staging folder is live); when the
// lock cannot be taken at all, the log says why. Answers how many were
// removed.
std::size_t remove_stale_update_folders(const std::filesystem::path& executable);

// Semantic version order with build metadata ranked above none.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace tandemix::updater
