#pragma once
// Turns the files attached to a chat message into what the model gets:
// images and PDF files as base64 content blocks, text and data files as text
// parts under a "--- File: {name} ---" header, notes for files that are gone
// or unreadable. Runs on the chat turn's worker; reads each file whole.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/ports.hpp"
#include "support/result.hpp"

namespace tandemix::engine {

// Per-file limits: a larger attachment is left out with a note in its place.
inline constexpr uint64_t kMaxBinaryAttachmentBytes = 20ull * 1024 * 1024;  // images, PDF
inline constexpr uint64_t kMaxTextAttachmentBytes = 1ull * 1024 * 1024;     // text, data

struct LoadedAttachments {
  std::vector<std::string> names;       // every resource row found, for the log
  std::vector<std::string> text_parts;  // in attachment order
  std::vector<nlohmann::json> blocks;   // image and PDF blocks, in attachment order
};

// Each file is opened through ChatStore::open_attachment and read from what
// was opened; one that cannot be opened or read, or is over its limit,
// leaves a note instead. Fails only on a database failure.
Result<LoadedAttachments> load_attachments(ChatStore& store, const std::vector<std::string>& ids);

// "image/png" for .png (any case), likewise gif and webp; "image/jpeg" else.
std::string image_media_type(const std::string& path);
// "CSV data", "TSV data", "JSON data" for the exact lower-case extensions;
// "data file" else.
std::string data_file_label(const std::string& path);

// "[{local time}] - {content}", then "\n\n" and each text part followed by
// "\n\n" when there are any.
std::string message_text_for_model(const std::string& local_time, const std::string& content,
                                   const std::vector<std::string>& text_parts);

}  // namespace tandemix::engine
