/*
 * Adapts the application to the interaction engine's interfaces and runs one chat turn.
 * AppChatStore serves items, desks, resources and attachments from the workspace store and the
 * file policy. RegistryToolExecutor exposes a desk's MCP tools and masks their launch secrets in
 * log text, and AnalyticsToolUsage reports each finished tool call. wire_engine builds the three,
 * chat_turn_deps points the engine at them, the settings and the provider factory, and
 * execute_llm_interaction converts the request and runs the turn. The wiring must outlive the
 * deps, which hold raw pointers into it.
 */
#include "commands/llm_interaction.hpp"

#include "commands/analytics.hpp"
#include "commands/chat.hpp"
#include "commands/settings.hpp"
#include "db/database.hpp"
#include "file_policy/grants.hpp"
#include "llm/provider_factory.hpp"
#include "logging/logger.hpp"
#include "mcp/client.hpp"
#include "mcp/frames.hpp"
#include "mcp/registry.hpp"
#include "mcp/transport.hpp"
#include "mcp/types.hpp"
#include "workspace/chat_items.hpp"
#include "workspace/desks.hpp"
#include "workspace/resources.hpp"

namespace tandemix::commands {

namespace {

constexpr const char* kTarget = "quillmar_tandemix::commands::llm_interaction";
// How much of a tool's own error text its log line shows.
constexpr size_t kMaxLoggedToolText = 4000;

class AppChatStore : public engine::ChatStore {
 public:
  explicit AppChatStore(App& app) : m_app(app) {}

  Result<int64_t> save_item(const models::ChatMessageItem& item) override {
    auto stored = workspace::append_chat_message_item(m_app, item);
    if (stored) return stored;
    // The store fails after the insert when "conversation-updated" cannot be
    // emitted; for the engine the item is saved then, and the turn goes on.
    auto sequence = workspace::find_item_sequence(m_app, item.item_id, item.conversation_id);
    // If the item cannot be found again, the original failure stands; otherwise the failure is
    // logged and the found sequence is returned as a success.
    if (!sequence) return stored;
    TLOG_ERROR(kTarget, "Failed to announce stored item {}: {}", item.item_id,
               stored.error().message());
    return *sequence;
  }

  Result<std::optional<engine::DeskInfo>> find_desk(const std::string& desk_id) override {
    // A store error propagates, while a missing desk is an empty optional rather than an error.
    auto desk = TRY(workspace::get_desk_by_id(m_app, desk_id));
    if (!desk) return std::optional<engine::DeskInfo>();
    return std::optional<engine::DeskInfo>(engine::DeskInfo{desk->system_prompt});
  }

  Result<std::optional<engine::ResourceRow>> find_resource(const std::string& id) override {
    auto conn = TRY(db::get_connection(m_app));
    auto row = workspace::get_resource_summary(conn, id);
    if (!row) {
      // Not-found is an ordinary answer. Any other database error is logged and also answered as
      // not found, so the turn goes on without that resource.
      if (row.error().is(ErrorKind::kNotFound)) return std::optional<engine::ResourceRow>();
      TLOG_WARN(kTarget, "⚠️ Resource not found in database: {} - Error: {}", id,
                row.error().message());
      return std::optional<engine::ResourceRow>();
    }
    return std::optional<engine::ResourceRow>(
        engine::ResourceRow{std::move(row->name), std::move(row->resource_type),
                            std::move(row->path), std::move(row->file_type), row->is_available});
  }

  // What a turn sends to the model is what the page may have: the signed-in
  // user's own files (chosen, recorded as theirs), the compiled scope and the
  // Help Desk's documents. A resource id of another account's file names a
  // path; it gives this user nothing to send.
  Result<UniqueFd> open_attachment(const std::string& path) override {
    // kRegularFile limits attachments to regular files; a refusal from the file policy becomes the
    // engine's error.
    auto page =
        TRY(file_policy::open_for_page(m_app, path, file_policy::UserFileKind::kRegularFile));
    return std::move(page.file);
  }

 private:
  App& m_app;
};

class RegistryToolExecutor : public engine::ToolExecutor {
 public:
  explicit RegistryToolExecutor(std::shared_ptr<mcp::MCPRegistry> registry)
      : m_registry(std::move(registry)) {}

  std::vector<provider::ToolSpec> desk_tools(const std::string& desk_id) override {
    // The registry's namespaced tool list for the desk is converted into provider tool specs.
    return provider::tool_specs_from(m_registry->get_namespaced_tools(desk_id));
  }

  Result<nlohmann::json> call_tool(const std::string& desk_id, const std::string& name,
                                   nlohmann::json input, const CancelToken& cancel) override {
    // Input and result cross between nlohmann::json and the application's Json type; the cancel
    // token is passed through to the registry call.
    auto result = m_registry->call_namespaced_tool(desk_id, name, Json(std::move(input)), cancel);
    if (!result) return fail(result.error());
    return nlohmann::json(*result);
  }

  std::string text_for_log(const std::string& desk_id, std::string_view text) override {
    std::vector<std::string> secrets;
    // Collects the launch secrets of every non-null client of the desk; when the registry has no
    // clients for the desk, there are no secrets and the text is only bounded.
    for (const auto& [server_id, client] :
         m_registry->desk_clients(desk_id).value_or(mcp::MCPRegistry::DeskClients{})) {
      if (!client) continue;
      auto values = mcp::transport::launch_secrets(client->config());
      secrets.insert(secrets.end(), values.begin(), values.end());
    }
    // The masked text is bounded to kMaxLoggedToolText.
    return mcp::SecretMask(std::move(secrets)).bounded(text, kMaxLoggedToolText);
  }

 private:
  std::shared_ptr<mcp::MCPRegistry> m_registry;
};

class AnalyticsToolUsage : public engine::ToolUsageSink {
 public:
  explicit AnalyticsToolUsage(App& app) : m_app(app) {}

  void tool_finished(engine::ToolUsage usage) override {
    // Without an analytics sender nothing is looked up, which skips the database read for the
    // workspace type on each tool call.
    if (!analytics_sender(m_app)) return;
    track_tool_execution(m_app, usage.tool_name, usage.success, usage.duration_ms, usage.error,
                         workspace_type_for_desk(db::get_db_path(m_app), usage.desk_id),
                         usage.timed_out);
  }

 private:
  App& m_app;
};

}  // namespace

EngineWiring wire_engine(App& app, mcp::MCPRegistry& registry) {
  EngineWiring wiring;
  wiring.store = std::make_unique<AppChatStore>(app);
  // shared_from_this requires the registry to be owned by a shared_ptr; the executor keeps it
  // alive as long as the engine holds the tools.
  wiring.tools = std::make_shared<RegistryToolExecutor>(registry.shared_from_this());
  wiring.usage = std::make_unique<AnalyticsToolUsage>(app);
  return wiring;
}

engine::ChatTurnDeps chat_turn_deps(App& app, engine::InteractionState& state,
                                    EngineWiring& wiring) {
  engine::ChatTurnDeps deps;
  // The store and usage sink are raw pointers into the wiring, so the wiring must stay alive while
  // deps is in use.
  deps.services = engine::EngineServices{&app.events(), &app.tasks(), wiring.store.get(),
                                         wiring.tools, wiring.usage.get()};
  deps.state = &state;
  // These lambdas capture app by reference and read the settings each time they are called, so a
  // change between calls is seen.
  deps.active_model = [&app] { return tandemix::settings::get_active_model(app); };
  deps.api_key = [&app](llm_types::Vendor provider) {
    return tandemix::settings::get_api_key_for_provider(app, provider);
  };
  deps.make_provider = [&app](llm_types::LLMModel model, std::string key) {
    return llm::create_provider(model, std::move(key), app.endpoints());
  };
  return deps;
}

Result<models::InteractionCompleteEvent> execute_llm_interaction(
    App& app, mcp::MCPRegistry& registry, engine::InteractionState& state, std::string content,
    std::vector<std::string> file_resource_ids, int64_t conversation_id,
    std::vector<Json> conversation_history, std::string desk_id) {
  engine::ChatTurnRequest request;
  request.content = std::move(content);
  request.file_resource_ids = std::move(file_resource_ids);
  request.conversation_id = conversation_id;
  request.conversation_history.reserve(conversation_history.size());
  // Each history message is moved into the engine's JSON type.
  for (auto& message : conversation_history)
    request.conversation_history.emplace_back(nlohmann::json(std::move(message)));
  request.desk_id = std::move(desk_id);

  // wiring is a local that lives through run_chat_turn, which is what the raw pointers in deps
  // need.
  auto wiring = wire_engine(app, registry);
  auto deps = chat_turn_deps(app, state, wiring);
  return engine::run_chat_turn(std::move(request), deps);
}

Result<void> cancel_llm_interaction(engine::InteractionState& state, int64_t conversation_id) {
  TLOG_DEBUG(kTarget, "Cancelling interaction for conversation: {}", conversation_id);
  // Fails with the engine's text when no turn is running for this conversation.
  if (!state.cancel(conversation_id)) return fail(engine::kNoActiveInteraction);
  return {};
}

}  // namespace tandemix::commands
