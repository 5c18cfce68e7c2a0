#pragma once
// The Help Desk: the built-in desk "Help Desk" with five tutorial
// conversations for every user, and the application's documentation file
// registered as a resource.
//
// Seeding one user is atomic: it runs in one transaction (a savepoint when
// the caller already holds one), and every id comes from the strictly
// increasing millisecond source, so a seed never stops half way; a failed
// seed leaves nothing behind and is retried whole at the next call or start.
//
// The operations taking a connection write through it and open none of their
// own; they run on their caller's thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

inline constexpr std::string_view kHelpDeskName = "Help Desk";
inline constexpr std::string_view kHelpDeskDocsDir = "help-desk/docs";
inline constexpr std::string_view kHelpDeskDocName = "help-desk-knowledge.md";
// Relative to the process's current working directory.
inline constexpr std::string_view kHelpDeskSystemPromptFile = "help-desk/config/system-prompt.txt";
inline constexpr std::string_view kHelpDeskSuggestionsFile =
    "help-desk/config/prompt-suggestions.json";
inline constexpr std::string_view kHelpDeskDefaultSystemPrompt =
    "You are the Help Desk assistant for Quillmar Tandemix. Help users learn and effectively use "
    "the application.";

// The embedded tutorial conversations (compiled into the program).
struct SeedMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
};
inline auto json_fields(const SeedMessage*) {
  return std::make_tuple(json_field("role", &SeedMessage::role),
                         json_field("content", &SeedMessage::content));
}
struct SeedConversation {
  std::string title;
  std::vector<SeedMessage> messages;
};
inline auto json_fields(const SeedConversation*) {
  return std::make_tuple(json_field("title", &SeedConversation::title),
                         json_field("messages", &SeedConversation::messages));
}
struct SeedConversationsConfig {
  std::vector<SeedConversation> conversations;
};
inline auto json_fields(const SeedConversationsConfig*) {
  return std::make_tuple(json_field("conversations", &SeedConversationsConfig::conversations));
}

// The JSON text of the tutorial conversations.
std::string_view help_desk_seed_document();

// Makes sure the Help Desk exists and holds the user's tutorial
// conversations; registers the documentation when it seeds. Opens its own
// connection and runs on the caller's thread.
Result<void> ensure_help_desk(App& app, int64_t user_id);

// Writes the five tutorial conversations (four items each) of one user into
// the desk, all or nothing.
Result<void> seed_help_desk_conversations(db::Connection& conn, const std::string& desk_id,
                                          int64_t user_id);

// Registers each documentation file of "{resource dir}/help-desk/docs" that
// is not registered yet. Problems with a document are logged and skipped;
// never fails.
Result<void> register_help_desk_docs_as_resources(db::Connection& conn, const App& app);

// The documentation files of "{resource dir}/help-desk/docs" that exist,
// by their resolved paths: the application's own documents, which the page
// may read like the user's files (file_policy/grants.hpp).
std::vector<std::string> help_desk_document_paths(const App& app);

// Start-up step (the last database step, see workspace/startup.hpp): seeds every user who has none
// of the tutorial conversations, when a Help Desk exists. Fails only when one of its two queries
// fails; one user's failed seed is logged and skipped.
Result<void> run_help_desk_migration(db::Connection& conn, App& app);

}  // namespace tandemix::workspace
