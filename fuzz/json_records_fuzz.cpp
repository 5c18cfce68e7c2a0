// Every strict JSON reader of the system: one text parsed once as outside
// JSON, then read as each record, enumeration and codec that reads bridge
// arguments, HTTP bodies, token payloads, stored JSON columns and files.
// A value that reads must also write, and what it writes must read back to
// the same written form.
#include <concepts>

#include "accounts/session.hpp"
#include "commands/analytics.hpp"
#include "commands/chat.hpp"
#include "commands/health.hpp"
#include "commands/output_styles.hpp"
#include "commands/settings.hpp"
#include "commands/signin.hpp"
#include "config/app_config.hpp"
#include "fuzz_kit.hpp"
#include "graphql/global_servers.hpp"
#include "graphql/records.hpp"
#include "mcp/registry_capabilities.hpp"
#include "mcp/types.hpp"
#include "models/chat_types.hpp"
#include "models/interaction_events.hpp"
#include "models/llm_types.hpp"
#include "vault/credential_store.hpp"
#include "workspace/conversations.hpp"
#include "workspace/desks.hpp"
#include "workspace/help_desk.hpp"
#include "workspace/prompts.hpp"
#include "workspace/resources.hpp"

using namespace tandemix;

namespace {

template <class T>
concept Writable = requires(const T& value) {
  { JsonCodec<T>::write(value) } -> std::convertible_to<Json>;
};

template <class T>
void read_as(const Json& value) {
  auto read = JsonCodec<T>::read(value);
  if (!read) {
    // Reader reasons quote outside text; they must still serialise.
    (void)dump_json(Json(read.error().message()));
    return;
  }
  if constexpr (Writable<T>) {
    const Json written = JsonCodec<T>::write(*read);
    auto again = JsonCodec<T>::read(written);
    if (!again) __builtin_trap();  // what we write, we must read
    if (JsonCodec<T>::write(*again) != written) __builtin_trap();
  }
}

template <class... T>
void read_all(const Json& value) {
  (read_as<T>(value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  auto parsed = parse_json(fuzz::bytes(data, size));
  if (!parsed) return 0;
  const Json& value = *parsed;
  // Scalars and containers the records are made of.
  read_all<std::string, bool, int64_t, int32_t, uint32_t, uint64_t, int16_t, uint16_t, uint8_t,
           double, float, Json, std::optional<int64_t>, std::vector<std::string>,
           std::map<std::string, std::string>, std::vector<std::optional<int64_t>>>(value);
  read_all<AppConfig>(value);
  read_all<accounts::User>(value);
  read_all<graphql::GraphQLRequest, graphql::GraphQLError, graphql::Organization,
           graphql::BackendUser, graphql::AuthPayload, graphql::DesktopLoginResponse,
           graphql::DesktopGoogleLoginResponse,
           graphql::GraphQLResponse<graphql::DesktopLoginResponse>,
           graphql::GraphQLResponse<graphql::DesktopGoogleLoginResponse>,
           graphql::GraphQLResponse<graphql::GetGlobalServersResponse>, graphql::ToolsInfo,
           graphql::TandemixMetadata, graphql::GlobalServer, graphql::GetGlobalServersResponse>(
      value);
  read_all<workspace::SeedMessage, workspace::SeedConversation, workspace::SeedConversationsConfig,
           workspace::Desk, workspace::DeskPosition, std::vector<workspace::DeskPosition>,
           workspace::PromptVariable, workspace::Prompt, workspace::CreatePromptRequest,
           workspace::UpdatePromptRequest, workspace::Resource, workspace::ResourceFilter,
           workspace::Conversation, workspace::CreatedConversation>(value);
  read_all<vault::CredentialInfo>(value);
  read_all<llm_types::Vendor, llm_types::AnthropicModel, llm_types::GeminiModel,
           llm_types::OpenAIModel, llm_types::ModelTier, llm_types::ModelInfo, llm_types::LLMModel>(
      value);
  read_all<models::ChatMessageItem, models::ConversationUpdatedEvent, models::ToolExecutionStatus,
           models::InteractionErrorType, models::LLMContentEvent, models::LLMThoughtsEvent,
           models::ToolExecutionStartedEvent, models::ToolExecutionCompletedEvent,
           models::ToolExecutionSummary, models::InteractionCompleteEvent,
           models::InteractionErrorEvent, models::InteractionCancelledEvent>(value);
  read_all<mcp::NamespacedCapabilities, mcp::ConnectionStatus, mcp::MCPServer, mcp::MCPTool,
           mcp::MCPResource, mcp::MCPPromptArgument, mcp::MCPPrompt, mcp::MCPCapabilities,
           mcp::ServerConnectionState, mcp::NamespacedTool, mcp::NamespacedResource,
           mcp::NamespacedPrompt, mcp::MCPStatusEvent, mcp::ConnectionInfo, mcp::MCPServerConfig,
           mcp::TransportType>(value);
  read_all<commands::PrerequisiteStatus, commands::OutputStyle, commands::OutputStyleMetadata,
           commands::OnboardingStatus, commands::settings::ApiKeyStatus, commands::SystemProps,
           commands::AnalyticsEvent, commands::CreatedConversation>(value);
  // Free values as the catalogue and the tool servers' answers hold them.
  (void)graphql::sort_json_keys(value);
  (void)normalize_json(value);
  (void)dump_json(value);
  return 0;
}
