// The download of an update: the archive fetched from the release host with
// progress messages for the page, then verified.
#include <fmt/format.h>

#include <charconv>

#include "support/encoding.hpp"
#include "updater/updater.hpp"
#include "updater/updater_common.hpp"

namespace tandemix::updater {

using namespace detail;

namespace {

constexpr std::size_t kMaxArchiveBytes = 512u * 1024 * 1024;

// {"event": name} with "data" when there is any.
Json progress_message(std::string_view event, std::optional<Json> data = std::nullopt) {
  Json message{{std::string(kProgressEventKey), std::string(event)}};
  if (data) message[std::string(kProgressDataKey)] = std::move(*data);
  return message;
}

}  // namespace

JsonShape progress_message_shape(MessageKinds kinds) {
  constexpr JsonShapeOf started = [] {
    return JsonShape{"Started data", {{kContentLengthKey, nullptr, true}}, {}};
  };
  constexpr JsonShapeOf chunk = [] { return JsonShape{"Progress data", {{kChunkLengthKey}}, {}}; };
  const bool optional = kinds == MessageKinds::kEachMayBeLeftOut;
  return {"download progress message",
          {{kProgressStarted, started, optional},
           {kProgressChunk, chunk, optional},
           {kProgressFinished, nullptr, optional}},
          {}};
}

Result<std::string> download(const Settings& settings, const Update& update,
                             const ProgressSink& progress, const http::Headers& headers,
                             std::optional<std::chrono::milliseconds> timeout,
                             const CancelToken& cancel) {
  if (settings.pubkey.empty()) return fail("Updates are not configured for this build");
  TRY(check_endpoint_scheme(settings, update.download_url));
  http::Request request;
  request.url = update.download_url;
  request.headers = headers;
  request.set_header("User-Agent", user_agent());
  if (!has_header(headers, "Accept")) request.set_header("Accept", "application/octet-stream");
  request.timeout = timeout.value_or(std::chrono::minutes(30));
  request.max_body_bytes = kMaxArchiveBytes;
  request.follow_redirects = true;
  request.max_redirects = kMaxRedirects;
  // Progress is reported only for a successful answer: an error page is no
  // download, so its head decides before any of its body is taken.
  bool head_ok = false;
  request.head_sink = [&](long status, const http::Headers& response_headers) {
    head_ok = status >= 200 && status < 300;
    if (!head_ok || !progress) return;
    Json data = Json::object();
    for (const auto& [name, value] : response_headers) {
      if (lower_ascii(name) != "content-length") continue;
      std::uint64_t length = 0;
      const char* end = value.data() + value.size();
      if (auto [at, error] = std::from_chars(value.data(), end, length);
          error == std::errc() && at == end && !value.empty())
        data[std::string(kContentLengthKey)] = length;
    }
    progress(progress_message(kProgressStarted, std::move(data)));
  };
  std::string body;
  // The body is taken piece by piece so the page sees the download advance.
  request.body_sink = [&](const http::Headers&, std::string_view chunk) {
    if (!head_ok) return true;
    body.append(chunk);
    if (progress)
      progress(
          progress_message(kProgressChunk, Json{{std::string(kChunkLengthKey), chunk.size()}}));
    return true;
  };
  auto response = TRY(http::send(request, cancel));
  if (!response.ok())
    return fail(fmt::format("`Download request failed with status: {} {}`", response.status,
                            response.reason));
  if (progress) progress(progress_message(kProgressFinished));
  TRY(verify_archive(settings, update, body));
  return body;
}

}  // namespace tandemix::updater
