#pragma once
// What the chat turn tests share: a loopback server faking the model APIs
// (one vendor's wire at a time), a signed-in user with a desk and a
// conversation on a real database, and turns run through the real command
// or through the engine with scripted tools.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "commands/chat.hpp"
#include "commands/llm_interaction.hpp"
#include "engine/chat_turn.hpp"
#include "engine/engine_fakes.hpp"
#include "llm/llm_fakes.hpp"
#include "workspace/chat_items.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::engine {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::engine_fakes::FakeTools;
using testkit::engine_fakes::ToolScript;
namespace fakes = testkit::llm_fakes;

inline constexpr const char* kAnthropicKey = "sk-ant-api03-abcdefghijWXYZ";
inline constexpr const char* kGeminiKey = "AIzaSyA-1234567890abcdefg";
inline constexpr const char* kOpenAIKey = "sk-proj-1234567890abcdef";

struct ServerHolder {
  FakeHttpServer server;
};

// One vendor's wire: the active model, its key, and its replies.
struct Vendor {
  std::string name;
  json model;
  std::string key;
  std::function<CannedResponse(std::string)> text;
  // A reply asking for the given (id, name, input) calls.
  std::function<CannedResponse(std::vector<std::tuple<std::string, std::string, json>>)> tools;
  std::string model_id;
};

inline std::vector<Vendor> vendors() {
  return {
      {"anthropic",
       {{"provider", "anthropic"}, {"model", "claude-opus-4-1-20250805"}},
       kAnthropicKey,
       [](std::string t) { return fakes::anthropic_message({fakes::anthropic_text(t)}); },
       [](auto calls) {
         std::vector<json> blocks = {fakes::anthropic_text("Let me look.")};
         for (auto& [id, name, input] : calls)
           blocks.push_back(fakes::anthropic_tool_use(id, name, input));
         return fakes::anthropic_message(blocks);
       },
       "claude-opus-4-1-20250805"},
      {"openai",
       {{"provider", "openai"}, {"model", "gpt-4.1"}},
       kOpenAIKey,
       [](std::string t) { return fakes::openai_completion(t); },
       [](auto calls) {
         std::vector<json> tool_calls;
         for (auto& [id, name, input] : calls)
           tool_calls.push_back(fakes::openai_tool_call(id, name, input.dump()));
         return fakes::openai_completion(std::string("Let me look."), tool_calls);
       },
       "gpt-4.1"},
      {"gemini",
       {{"provider", "gemini"}, {"model", "gemini-2.5-pro"}},
       kGeminiKey,
       [](std::string t) {
         return fakes::gemini_reply(json::array({{{"text", t}}}));
       },
       [](auto calls) {
         json parts = json::array({{{"text", "Let me look."}}});
         for (auto& [id, name, input] : calls)
           parts.push_back({{"functionCall", {{"name", name}, {"args", input}}}});
         return fakes::gemini_reply(parts);
       },
       "gemini-2.5-pro"},
  };
}

class ChatTurnTest : protected ServerHolder, public testkit::WorkspaceTest {
 protected:
  ChatTurnTest() : WorkspaceTest(fakes::endpoints_for(server)) {}

  void SetUp() override {
    sign_in();
    desk = create_desk("Research");
    conversation = create_conversation(desk);
    use(vendors()[0]);
    events().clear();
  }

  void use(const Vendor& vendor) {
    ok("set_llm_api_key", {{"provider", vendor.name}, {"apiKey", vendor.key}});
    ok("set_active_model", {{"model", vendor.model}});
  }

  Json turn_args(const std::string& content, std::vector<std::string> ids = {},
                 Json history = Json::array()) {
    return {{"content", content},
            {"fileResourceIds", ids},
            {"conversationId", conversation},
            {"conversationHistory", history},
            {"deskId", desk}};
  }

  // A turn through the real command path, but with the scripted tools.
  Result<models::InteractionCompleteEvent> run_turn(
      const std::string& content, Json history = Json::array(),
      const std::function<void(ChatTurnDeps&)>& tweak = nullptr) {
    auto wiring = commands::wire_engine(app(), app().state<mcp::MCPRegistry>());
    wiring.tools = tools;
    auto deps = commands::chat_turn_deps(app(), app().state<InteractionState>(), wiring);
    if (tweak) tweak(deps);
    ChatTurnRequest request;
    request.content = content;
    request.conversation_id = conversation;
    for (auto& m : history) request.conversation_history.push_back(json(m));
    request.desk_id = desk;
    return run_chat_turn(std::move(request), deps);
  }

  std::vector<models::ChatMessageItem> items() {
    auto loaded = workspace::load_chat_message_items(app(), conversation);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::vector<models::ChatMessageItem>{};
  }
  std::vector<std::string> item_kinds() {
    std::vector<std::string> out;
    for (const auto& item : items()) {
      std::string kind = item.item_type;
      if (item.tool_name) kind += ":" + *item.tool_name;
      out.push_back(kind);
    }
    return out;
  }
  // Event names without the store's "conversation-updated".
  std::vector<std::string> turn_events() {
    std::vector<std::string> out;
    for (const auto& e : events().events())
      if (e.name != "conversation-updated") out.push_back(e.name);
    return out;
  }
  json request_body(size_t i) { return json::parse(server.requests().at(i).body); }

  std::string desk;
  int64_t conversation = 0;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
};

}  // namespace tandemix::engine
