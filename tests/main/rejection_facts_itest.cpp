// The facts of a failed model call reach the page for each vendor and each
// reason that vendor names: for a turn in its "interaction-error" event and
// in its stored error item (read back by the next process on the same data
// folder), and for a model operation in its rejected command's envelope, on
// the page's own path through the bridge and as tandemix-invoke prints it.
#include <gtest/gtest.h>

#include <future>

#include "accounts/auth_state.hpp"
#include "engine/chat_turn_fixture.hpp"
#include "main/bridge.hpp"
#include "main/invoke_process.hpp"

namespace tandemix {
namespace {

using testkit::CannedResponse;
using testkit::InvokeProcess;
namespace fakes = testkit::llm_fakes;

// The model APIs of the three vendors answer every request with the reply
// of the row being run (the analytics sends reach the same origin on paths
// of their own).
class VendorApis {
 public:
  explicit VendorApis(testkit::FakeHttpServer& server) : m_server(server) {
    auto serve = [this](const testkit::RecordedRequest&) {
      std::lock_guard lock(m_mutex);
      return m_reply;
    };
    server.on("POST", "/v1/messages", serve);
    server.on("POST", "/v1/chat/completions", serve);
    for (const auto& model : llm_types::provider_models(llm_types::Vendor::Gemini))
      server.on("POST", "/v1beta/models/" + std::string(model.model_id()) + ":generateContent",
                serve);
  }
  VendorApis(const VendorApis&) = delete;
  VendorApis& operator=(const VendorApis&) = delete;
  // The handlers read the reply: the server stops before it goes.
  ~VendorApis() { m_server.stop(); }
  void answer_with(CannedResponse reply) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
  }

 private:
  testkit::FakeHttpServer& m_server;
  std::mutex m_mutex;
  CannedResponse m_reply = CannedResponse::text(500, "no reply set");
};

Json facts(const std::string& vendor, const std::string& step, int status,
           const std::string& reason) {
  return {{"vendor", vendor},     {"step", step},     {"statusCode", status},
          {"unreachable", false}, {"reason", reason}, {"exitStatus", nullptr},
          {"signal", nullptr}};
}

struct Row {
  std::string name;
  engine::Vendor vendor;
  CannedResponse reply;
  Json expected;
};

// One row per vendor and reason the vendor has, from the vendors' documented
// bodies and the exchange itself.
std::vector<Row> rows() {
  const auto vendors = engine::vendors();
  const engine::Vendor& claude = vendors[0];
  const engine::Vendor& openai = vendors[1];
  const engine::Vendor& gemini = vendors[2];
  std::vector<Row> out = {
      {"anthropic invalid key", claude, fakes::anthropic_bad_key(),
       facts("anthropic", "status", 401, "invalid_key")},
      {"openai invalid key", openai, fakes::openai_bad_key(),
       facts("openai", "status", 401, "invalid_key")},
      {"gemini invalid key", gemini, fakes::gemini_bad_key(),
       facts("gemini", "status", 400, "invalid_key")},
      {"openai region", openai, fakes::openai_region_refused(),
       facts("openai", "status", 403, "region")},
      {"gemini region", gemini, fakes::gemini_region_refused(),
       facts("gemini", "status", 400, "region")},
      {"anthropic model", claude, fakes::anthropic_missing_model("claude-opus-4-1-20250805"),
       facts("anthropic", "status", 404, "model_not_found")},
      {"openai model", openai, fakes::openai_missing_model("gpt-4.1"),
       facts("openai", "status", 404, "model_not_found")},
      {"gemini model", gemini, fakes::gemini_missing_model("gemini-2.5-pro"),
       facts("gemini", "status", 404, "model_not_found")},
  };
  for (const engine::Vendor& vendor : vendors) {
    out.push_back({vendor.name + " portal", vendor, fakes::portal_redirect(),
                   facts(vendor.name, "status", 302, "not_vendor")});
    out.push_back({vendor.name + " cut off", vendor, fakes::cut_short(vendor.text("Hello there.")),
                   facts(vendor.name, "reply", 200, "cut_off")});
  }
  return out;
}

Json turn_args(const Json& desk, const Json& conversation) {
  return {{"content", "Hello"},
          {"fileResourceIds", Json::array()},
          {"conversationId", conversation},
          {"conversationHistory", Json::array()},
          {"deskId", desk}};
}

TEST(RejectionFacts, EachVendorsReasonsLiveAndAfterARestart) {
  testkit::FakeHttpServer fake;
  VendorApis apis(fake);
  testkit::TempDir dir;
  const auto data = dir.path() / "data";
  std::vector<std::pair<const Row*, Json>> stored;  // each row and its conversation
  const std::vector<Row> table = rows();
  {
    InvokeProcess app(data, fake.base_url());
    ASSERT_TRUE(app.started());
    app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
    const Json desk = app.ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];
    for (const Row& row : table) {
      SCOPED_TRACE(row.name);
      apis.answer_with(row.reply);
      app.ok("set_llm_api_key", {{"provider", row.vendor.name}, {"apiKey", row.vendor.key}});
      app.ok("set_active_model", {{"model", row.vendor.model}});
      const Json conversation = app.ok("create_conversation_for_desk", {{"deskId", desk}})["id"];

      // A turn: the rejection and its error event carry the same facts.
      const std::string turn = app.call("execute_llm_interaction", turn_args(desk, conversation));
      EXPECT_TRUE(turn.starts_with("error Interaction failed: ")) << turn;
      EXPECT_EQ(app.failure(), std::optional<Json>(row.expected)) << turn;
      const Json event = app.take_event("interaction-error");
      EXPECT_EQ(event["failure"], row.expected) << event.dump();

      // A model operation: the rejection carries them.
      const std::string operation = app.call(
          "execute_magic_operation",
          {{"operationType", "ConversationTitle"}, {"context", Json::object()}, {"deskId", desk}});
      EXPECT_TRUE(operation.starts_with("error Magic operation request failed: ")) << operation;
      EXPECT_EQ(app.failure(), std::optional<Json>(row.expected)) << operation;

      // The next row's vendor is the only one with a key.
      app.ok("clear_llm_api_key", {{"provider", row.vendor.name}});
      stored.emplace_back(&row, conversation);
    }
    EXPECT_EQ(app.finish(), 0);
  }

  // The next process reads every turn's error item with the facts it had.
  InvokeProcess again(data, fake.base_url());
  ASSERT_TRUE(again.started());
  ASSERT_FALSE(again.ok("restore_session").is_null());
  for (const auto& [row, conversation] : stored) {
    SCOPED_TRACE(row->name);
    Json notice;
    for (const auto& item : again.ok("load_chat_message_items", {{"conversationId", conversation}}))
      if (item["item_type"] == "system") notice = item;
    ASSERT_TRUE(notice["metadata"].is_string()) << notice.dump();
    EXPECT_EQ(parse_json(notice["metadata"].get<std::string>()).value_or(Json()),
              (Json{{"failure", row->expected}}));
  }
  EXPECT_EQ(again.finish(), 0);
}

// The page's own path: the envelope of a model operation the vendor refused
// holds the facts beside the text; one whose failure is no model call's (no
// key) holds none.
TEST(RejectionFacts, TheBridgeEnvelopeOfAModelOperation) {
  testkit::FakeHttpServer model;
  testkit::TestApp app(fakes::endpoints_for(model));
  auto send = [&app](const std::string& message) {
    std::promise<std::string> promise;
    auto future = promise.get_future();
    bridge::handle_bridge_message(
        app.app(), bridge::kBridgeWindow, std::string(bridge::kAppOrigin) + "/", message,
        [&promise](std::string envelope) { promise.set_value(std::move(envelope)); }, [] {});
    return parse_json(future.get()).value_or(Json());
  };
  const std::string title = R"({"cmd":"execute_magic_operation","args":{)"
                            R"("operationType":"ConversationTitle","context":{},"deskId":"d"}})";

  EXPECT_EQ(send(title), (Json{{"ok", false},
                               {"error",
                                "No LLM provider configured. Please add an API key in Settings to "
                                "use magic operations."}}));

  app.app().state<accounts::AuthState>().current_user_id.set(1);
  ASSERT_TRUE(
      app.invoke("set_llm_api_key", {{"provider", "gemini"}, {"apiKey", engine::kGeminiKey}}));
  model.enqueue(fakes::gemini_bad_key());
  const Json refused = send(title);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(
      refused["error"].get<std::string>().starts_with("Magic operation request failed: Gemini API "
                                                      "error: "))
      << refused.dump();
  EXPECT_EQ(refused["failure"], facts("gemini", "status", 400, "invalid_key")) << refused.dump();
}

}  // namespace
}  // namespace tandemix
