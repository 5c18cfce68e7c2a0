/*
 * Resolves each attachment id to its stored resource row and turns the row's file into model
 * input. Image and PDF files become base64 content blocks, and text and data files become text
 * parts under a file header. A file that is unavailable, missing, of an unsupported kind, over its
 * size limit or unreadable leaves a note part instead. Each file is opened once through the store,
 * sized with fstat on that descriptor, and read from the same descriptor.
 */
#include "engine/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/orchestrator.hpp"
#include "logging/logger.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/utf8.hpp"

namespace tandemix::engine {

namespace {

// The extension after the last dot of the file name, as written.
std::string extension_of(const std::string& path) {
  // extension() keeps the leading dot, so substr(1) drops it; with no extension the empty result
  // is kept whole. Example: "a/b.PNG" gives "PNG", and "notes" gives "".
  return std::filesystem::path(path).extension().string().substr(
      std::filesystem::path(path).has_extension() ? 1 : 0);
}

// Whole mebibytes, rounded down: 20971520 bytes gives "20 MB", and 1572864 bytes also gives "1
// MB".
std::string megabytes(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

}  // namespace

std::string image_media_type(const std::string& path) {
  std::string ext = extension_of(path);
  // Lower-cased first so ".PNG" and ".png" match; the cast to unsigned char keeps tolower defined
  // for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

std::string data_file_label(const std::string& path) {
  std::string ext = extension_of(path);
  // Compared as written, unlike image_media_type: "data.CSV" gets the plain "data file" label.
  if (ext == "csv") return "CSV data";
  if (ext == "tsv") return "TSV data";
  if (ext == "json") return "JSON data";
  return "data file";
}

std::string message_text_for_model(const std::string& local_time, const std::string& content,
                                   const std::vector<std::string>& text_parts) {
  // Example: time "T", content "hi" and one part "A" give "[T] - hi\n\nA\n\n"; with no parts, "[T]
  // - hi".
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
    // A database failure aborts the whole load; a missing row is only logged and skipped, with no
    // note and no name.
    auto found = store.find_resource(id);
    if (!found) return fail(found.error());
    if (!*found) {
      TLOG_WARN(kEngineTarget, "⚠️ Resource not found in database: {} - Error: {}", id,
                "QueryReturnedNoRows");
      continue;
    }
    const ResourceRow& row = **found;
    // The name is kept before the type check, so rows skipped below still show in the
    // attached-resources log.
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
    // An available row without a path is skipped silently: no note and no block.
    if (!row.path) continue;
    const std::string& path = *row.path;
    if (!files::path_exists(path)) {
      TLOG_WARN(kEngineTarget, "⚠️ File not found: {}", path);
      out.text_parts.push_back("--- File: " + row.name + " ---\n[File not found]");
      continue;
    }
    const std::string kind = row.file_type.value_or("");
    const bool binary_kind = kind == "image" || kind == "pdf";
    const bool text_kind = kind == "text" || kind == "data";
    // A file_type outside image, pdf, text and data, or none at all, is never read; the note takes
    // the content's place.
    if (!binary_kind && !text_kind) {
      TLOG_DEBUG(kEngineTarget, "Binary file: {} ({})", row.name, path);
      out.text_parts.push_back("--- File: " + row.name +
                               " ---\n[Binary file - cannot display content]");
      continue;
    }
    // What is sent is the file that was opened and checked, whatever the
    // name leads to by now (a file swapped for a link since it was attached).
    const bool image = kind == "image";
    const bool data = kind == "data";
    // One note for open, stat, read and UTF-8 failures. Binary kinds put their label in the
    // header, as in "--- File: a.png (image could not be read: why) ---"; text kinds give "---
    // File: a.txt (could not be read: why) ---".
    auto unread = [&](const std::string& reason) {
      const char* label = binary_kind ? (image ? "image" : "PDF") : (data ? "data" : "text");
      TLOG_WARN(kEngineTarget, "⚠️ Could not read {} file {}: {}", label, path, reason);
      const std::string lead = binary_kind ? std::string(" (") + label + " " : " (";
      out.text_parts.push_back("--- File: " + row.name + lead + "could not be read: " + reason +
                               ") ---");
    };
    auto file = store.open_attachment(path);
    if (!file) {
      unread(file.error().message());
      continue;
    }
    const uint64_t limit = binary_kind ? kMaxBinaryAttachmentBytes : kMaxTextAttachmentBytes;
    struct stat info {};
    // fstat sizes the descriptor already opened, so the size checked belongs to the bytes about to
    // be read.
    if (::fstat(file->get(), &info) != 0) {
      unread(os_error_text(errno));
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Example: a 25 MB PDF exceeds the 20 MB binary limit, and a 2 MB text file exceeds the 1 MB
    // text limit.
    if (size > limit) {
      // Left out with a note, as an unreadable file is: the user's message
      // and the other attachments still go.
      std::string reason = fmt::format(
          "Attachment too large: {} is {} bytes; {} may be at most {}", row.name, size,
          binary_kind ? "images and PDF files" : "text and data files", megabytes(limit));
      TLOG_WARN(kEngineTarget, "⚠️ {}", reason);
      out.text_parts.push_back("--- File: " + row.name + " (not attached: " + reason + ") ---");
      continue;
    }
    auto bytes = files::read_whole(*file, limit);
    // Text and data bytes go into the message as text, so invalid UTF-8 becomes a read failure and
    // is noted like one; images and PDFs are base64-encoded and skip the check.
    if (bytes && text_kind && !is_valid_utf8(*bytes))
      bytes = fail("stream did not contain valid UTF-8", ErrorKind::kInvalidInput);
    if (!bytes) {
      unread(bytes.error().message());
      continue;
    }

    if (binary_kind) {
      // Images take their media type from the extension; PDFs are sent as application/pdf in a
      // block of type "document".
      nlohmann::json source = {
          {"type", "base64"},
          {"media_type", image ? image_media_type(path) : std::string("application/pdf")},
          {"data", base64_encode(*bytes)}};
      out.blocks.push_back({{"type", image ? "image" : "document"}, {"source", std::move(source)}});
      if (image)
        TLOG_DEBUG(kEngineTarget, "Added image: {} ({})", row.name, path);
      else
        TLOG_DEBUG(kEngineTarget, "Added PDF document: {} ({})", row.name, path);
    } else if (data) {
      TLOG_DEBUG(kEngineTarget, "Loaded data file: {} ({})", row.name, path);
      out.text_parts.push_back("--- File: " + row.name + " (" + data_file_label(path) + ") ---\n" +
                               *bytes);
    } else {
      TLOG_DEBUG(kEngineTarget, "Loaded text file: {} ({})", row.name, path);
      out.text_parts.push_back("--- File: " + row.name + " ---\n" + *bytes);
    }
  }
  return out;
}

}  // namespace tandemix::engine
