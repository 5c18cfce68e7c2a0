#include "engine/attachments.hpp"

#include <algorithm>
#include <filesystem>

#include "engine/orchestrator.hpp"
#include "logging/logger.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tandemix::engine {

namespace {

// Attachments are read whole with files::read_file_bytes: they are regular
// files, so a pipe or device a row points at answers at once instead of
// hanging the turn, and the cap holds also for a file that grew since its
// size was checked.
Result<std::string> read_text(const std::string& path) {
  auto data = files::read_file_bytes(path, kMaxTextAttachmentBytes);
  if (!data) return data;
  if (!is_valid_utf8(*data))
    return fail("stream did not contain valid UTF-8", ErrorKind::kInvalidInput);
  return data;
}

// The extension after the last dot of the file name, as written.
std::string extension_of(const std::string& path) {
  return std::filesystem::path(path).extension().string().substr(
      std::filesystem::path(path).has_extension() ? 1 : 0);
}

std::string megabytes(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

}  // namespace

std::string image_media_type(const std::string& path) {
  std::string ext = extension_of(path);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

std::string data_file_label(const std::string& path) {
  std::string ext = extension_of(path);
  if (ext == "csv") return "CSV data";
  if (ext == "tsv") return "TSV data";
  if (ext == "json") return "JSON data";
  return "data file";
}

std::string message_text_for_model(const std::string& local_time, const std::string& content,
                                   const std::vector<std::string>& text_parts) {
  std::string text = "[" + local_time + "] - " + content;
  if (!text_parts.empty()) {
    text += "\n\n";
    for (const auto& part : text_parts) {
      text += part;
      text += "\n\n";
    }
  }
  return text;
}

Result<LoadedAttachments> load_attachments(ChatStore& store, const std::vector<std::string>& ids) {
  LoadedAttachments out;
  for (const auto& id : ids) {
    auto found = store.find_resource(id);
    if (!found) return fail(found.error());
    if (!*found) {
      TLOG_WARN(kEngineTarget, "⚠️ Resource not found in database: {} - Error: {}", id,
                "QueryReturnedNoRows");
      continue;
    }
    const ResourceRow& row = **found;
    out.names.push_back(row.name);
    if (row.resource_type != "file_path") {
      TLOG_WARN(kEngineTarget, "⚠️ Resource type '{}' is not 'file_path', skipping",
                row.resource_type);
      continue;
    }
    if (!row.is_available) {
      TLOG_WARN(kEngineTarget, "⚠️ File no longer available: {}", row.name);
      out.text_parts.push_back("--- File: " + row.name +
                               " ---\n[File no longer available at original location]");
      continue;
    }
    if (!row.path) continue;
    const std::string& path = *row.path;
    auto info = files::stat_path(path);
    if (!info) {
      TLOG_WARN(kEngineTarget, "⚠️ File not found: {}", path);
      out.text_parts.push_back("--- File: " + row.name + " ---\n[File not found]");
      continue;
    }
    const std::string kind = row.file_type.value_or("");
    const bool binary_kind = kind == "image" || kind == "pdf";
    const bool text_kind = kind == "text" || kind == "data";
    const uint64_t size = static_cast<uint64_t>(info->st_size);
    if (binary_kind && size > kMaxBinaryAttachmentBytes)
      return fail(fmt::format("Attachment too large: {} is {} bytes; images and PDF files may be "
                              "at most {}",
                              row.name, size, megabytes(kMaxBinaryAttachmentBytes)),
                  ErrorKind::kInvalidInput);
    if (text_kind && size > kMaxTextAttachmentBytes)
      return fail(fmt::format("Attachment too large: {} is {} bytes; text and data files may be "
                              "at most {}",
                              row.name, size, megabytes(kMaxTextAttachmentBytes)),
                  ErrorKind::kInvalidInput);

    if (kind == "image" || kind == "pdf") {
      auto bytes = files::read_file_bytes(path, kMaxBinaryAttachmentBytes);
      const bool image = kind == "image";
      if (!bytes) {
        TLOG_WARN(kEngineTarget, "⚠️ Could not read {} file {}: {}", image ? "image" : "PDF",
                  path, bytes.error().message());
        out.text_parts.push_back("--- File: " + row.name + (image ? " (image" : " (PDF") +
                                 " could not be read: " + bytes.error().message() + ") ---");
        continue;
      }
      nlohmann::json source = {
          {"type", "base64"},
          {"media_type", image ? image_media_type(path) : std::string("application/pdf")},
          {"data", base64_encode(*bytes)}};
      out.blocks.push_back({{"type", image ? "image" : "document"}, {"source", std::move(source)}});
      if (image)
        TLOG_DEBUG(kEngineTarget, "Added image: {} ({})", row.name, path);
      else
        TLOG_DEBUG(kEngineTarget, "Added PDF document: {} ({})", row.name, path);
    } else if (text_kind) {
      const bool data = kind == "data";
      auto text = read_text(path);
      if (!text) {
        TLOG_WARN(kEngineTarget, "⚠️ Could not read {} file {}: {}", data ? "data" : "text",
                  path, text.error().message());
        out.text_parts.push_back("--- File: " + row.name +
                                 " (could not be read: " + text.error().message() + ") ---");
        continue;
      }
      if (data) {
        TLOG_DEBUG(kEngineTarget, "Loaded data file: {} ({})", row.name, path);
        out.text_parts.push_back("--- File: " + row.name + " (" + data_file_label(path) +
                                 ") ---\n" + *text);
      } else {
        TLOG_DEBUG(kEngineTarget, "Loaded text file: {} ({})", row.name, path);
        out.text_parts.push_back("--- File: " + row.name + " ---\n" + *text);
      }
    } else {
      TLOG_DEBUG(kEngineTarget, "Binary file: {} ({})", row.name, path);
      out.text_parts.push_back("--- File: " + row.name +
                               " ---\n[Binary file - cannot display content]");
    }
  }
  return out;
}

}  // namespace tandemix::engine
