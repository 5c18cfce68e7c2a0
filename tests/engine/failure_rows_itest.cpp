// Every form of failure the native side reports to the page, written by the
// real code that reports it: each model API reply form (status by body kind:
// JSON error, HTML, text, empty, cut off after the head) for each vendor, the
// transport failures
// (refused, TLS, time-out) and the tool-server connect failures. For each
// row the live report (the event) and what a reload reads (the stored item,
// the stored status) go into one JSON file, which the page's wording test
// (ui/src/api/failureWording.test.ts) words both ways: the sentence must be
// the same live and after a reload.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "engine/chat_turn_fixture.hpp"
#include "kit/env_guard.hpp"
#include "kit/loopback_port.hpp"
#include "mcp/transport.hpp"

namespace tandemix::engine {
namespace {

using testkit::LoopbackPort;

// Ports and timings change from run to run; the rows keep the words.
std::string steady(std::string text) {
  static const std::regex kPort(R"(127\.0\.0\.1(:| port )\d+)");
  static const std::regex kTime(R"(\d+ (ms|milliseconds))");
  text = std::regex_replace(text, kPort, "127.0.0.1$1PORT");
  return std::regex_replace(text, kTime, "N $1");
}
Json steady(Json value) {
  if (value.is_string()) return steady(value.get<std::string>());
  if (value.is_object() || value.is_array())
    for (auto& item : value) item = steady(item);
  return value;
}

// The app a row runs in: a signed-in user with a desk and a conversation,
// every model API at `api_url`.
class RowApp : public testkit::WorkspaceTest {
 public:
  explicit RowApp(const std::string& api_url) : WorkspaceTest(endpoints(api_url)) {
    sign_in();
    desk = create_desk("Research");
    conversation = create_conversation(desk);
  }
  void TestBody() override {}

  // One failed turn with `vendor`'s model: the error event and the stored
  // notice.
  Json failed_turn(const std::string& name, const Vendor& vendor) {
    ok("set_llm_api_key", {{"provider", vendor.name}, {"apiKey", vendor.key}});
    ok("set_active_model", {{"model", vendor.model}});
    events().clear();
    auto answer =
        test_app().invoke("execute_llm_interaction", {{"content", "Hi"},
                                                      {"fileResourceIds", Json::array()},
                                                      {"conversationId", conversation},
                                                      {"conversationHistory", Json::array()},
                                                      {"deskId", desk}});
    EXPECT_FALSE(answer) << name;
    auto errors = events().events_named("interaction-error");
    EXPECT_EQ(errors.size(), 1u) << name;
    Json stored = Json();
    for (const auto& item : ok("load_chat_message_items", {{"conversationId", conversation}}))
      if (item["item_type"] == "system") stored = item;
    return {{"name", name},
            {"vendor", vendor.name},
            {"event", errors.empty() ? Json() : steady(errors.back().payload)},
            {"stored", steady(stored)}};
  }

  // One failed connect of a tool server: the status event and the stored
  // status a reload reads.
  Json failed_connect(const std::string& name, const Json& config) {
    Json server = ok("mcp_add_server", {{"deskId", desk}, {"config", config}});
    events().clear();
    const std::string id = std::to_string(server["id"].get<int64_t>());
    auto answer = test_app().invoke("mcp_connect_server", {{"deskId", desk}, {"serverId", id}});
    EXPECT_FALSE(answer) << name;
    Json live;
    for (const auto& e : events().events_named("mcp_status_changed"))
      if (e.payload["status"] == "Error") live = e.payload;
    Json states = ok("mcp_get_all_server_statuses", {{"deskId", desk}});
    return {{"name", name},
            {"serverName", config["name"]},
            {"event", steady(live)},
            {"stored", steady(states[id])}};
  }

  std::string desk;
  int64_t conversation = 0;

 private:
  static EndpointSet endpoints(const std::string& api_url) {
    EndpointSet set = testkit::TestApp::loopback_endpoints();
    set.anthropic_api_url = api_url;
    set.openai_api_url = api_url;
    set.gemini_api_url = api_url;
    return set;
  }
};

// A vendor's own JSON error body for `status`.
Json json_error(const std::string& vendor, int status) {
  if (vendor == "anthropic")
    return {{"type", "error"},
            {"error",
             {{"type", status >= 500 ? "api_error" : "invalid_request_error"},
              {"message", "Something went wrong"}}}};
  if (vendor == "openai")
    return {{"error", {{"message", "Something went wrong"}, {"type", "server_error"}}}};
  return {{"error",
           {{"code", status}, {"message", "Something went wrong"}, {"status", "UNAVAILABLE"}}}};
}

// A remote tool server named `name` at `url`.
Json remote(const std::string& name, const std::string& url) {
  return {{"name", name},
          {"transport_type", "HttpStreamable"},
          {"args", Json::array()},
          {"env", Json::object()},
          {"url", url},
          {"headers", Json::object()}};
}

// A page with `title` where an API's answer was due: a captive portal's,
// a proxy's.
CannedResponse html(int status, const std::string& title) {
  CannedResponse out = CannedResponse::text(status, "<!DOCTYPE html>\n<html><head><title>" + title +
                                                        "</title></head><body><h1>" + title +
                                                        "</h1></body></html>\n");
  out.content_type = "text/html";
  return out;
}

CannedResponse reply(int status, const std::string& kind, const std::string& vendor) {
  if (kind == "json") return CannedResponse::json(status, json_error(vendor, status));
  CannedResponse out = CannedResponse::text(status, "");
  if (kind == "html") {
    out.content_type = "text/html";
    out.body = "<html><head><title>" + std::to_string(status) + "</title></head><body>" +
               std::to_string(status) + "</body></html>";
  } else if (kind == "text") {
    out.body = status == 503 ? "Service Unavailable" : "Bad Request";
  }
  return out;
}

// A head with `status`, then half of the JSON `value` and a closed
// connection.
CannedResponse cut_off(int status, const Json& value) {
  const std::string body = value.dump();
  CannedResponse out;
  out.status = status;
  out.content_type = "application/json";
  out.chunks = {body.substr(0, body.size() / 2)};
  out.drop_after_chunks = true;
  return out;
}

std::string rows_path() {
  if (const char* path = std::getenv("TANDEMIX_FAILURE_ROWS")) return path;
  return TANDEMIX_FAILURE_ROWS_PATH;
}

TEST(FailureRows, EveryFailureFormIsWrittenLiveAndStored) {
  testkit::EnvGuard no_runtime(mcp::transport::kNodejsDirVariable, std::nullopt);
  Json turns = Json::array();
  Json servers = Json::array();

  {
    FakeHttpServer server;
    RowApp app(server.base_url());
    for (const Vendor& vendor : vendors()) {
      for (int status : {503, 400}) {
        for (std::string kind : {"json", "html", "text", "empty"}) {
          server.enqueue(reply(status, kind, vendor.name));
          turns.push_back(
              app.failed_turn(vendor.name + " " + std::to_string(status) + " " + kind, vendor));
        }
      }
      server.enqueue(reply(200, "html", vendor.name));
      turns.push_back(app.failed_turn(vendor.name + " 200 html", vendor));
      // The head arrives, then the connection closes mid-body.
      for (int status : {503, 200}) {
        server.enqueue(cut_off(status, json_error(vendor.name, status)));
        turns.push_back(
            app.failed_turn(vendor.name + " " + std::to_string(status) + " cut off", vendor));
      }
    }
    const Vendor claude = vendors()[0];
    server.enqueue(CannedResponse::json(
        529,
        {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}));
    turns.push_back(app.failed_turn("anthropic 529 overloaded", claude));
    server.enqueue(CannedResponse::json(
        429, {{"type", "error"},
              {"error", {{"type", "rate_limit_error"}, {"message", "50 requests per minute"}}}}));
    turns.push_back(app.failed_turn("anthropic 429 rate limit", claude));
    server.enqueue(CannedResponse::json(
        401, {{"type", "error"},
              {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}));
    turns.push_back(app.failed_turn("anthropic 401 key", claude));

    // What the vendors send when they refuse a request: a key, a quota, a
    // role; and what stands between (a captive portal's page, a proxy's
    // time-out page).
    const Vendor openai = vendors()[1];
    const Vendor gemini = vendors()[2];
    const struct {
      const char* name;
      const Vendor& vendor;
      CannedResponse reply;
    } refusals[] = {
        {"openai 401 invalid key", openai,
         CannedResponse::json(401, {{"error",
                                     {{"message",
                                       "Incorrect API key provided: sk-e2e****. You can "
                                       "find your API key at https://example.test/keys."},
                                      {"type", "invalid_request_error"},
                                      {"param", nullptr},
                                      {"code", "invalid_api_key"}}}})},
        {"openai 429 quota", openai,
         CannedResponse::json(429, {{"error",
                                     {{"message",
                                       "You exceeded your current quota, please check "
                                       "your plan and billing details."},
                                      {"type", "insufficient_quota"},
                                      {"param", nullptr},
                                      {"code", "insufficient_quota"}}}})},
        {"gemini 400 bad key", gemini,
         CannedResponse::json(400,
                              {{"error",
                                {{"code", 400},
                                 {"message", "API key not valid. Please pass a valid API key."},
                                 {"status", "INVALID_ARGUMENT"},
                                 {"details",
                                  {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                    {"reason", "API_KEY_INVALID"},
                                    {"domain", "googleapis.com"}}}}}}})},
        {"gemini 400 invalid role", gemini,
         CannedResponse::json(400, {{"error",
                                     {{"code", 400},
                                      {"message", "Please use a valid role: user, model."},
                                      {"status", "INVALID_ARGUMENT"}}}})},
        {"gemini 429 exhausted", gemini,
         CannedResponse::json(429,
                              {{"error",
                                {{"code", 429},
                                 {"message", "Resource has been exhausted (e.g. check quota)."},
                                 {"status", "RESOURCE_EXHAUSTED"}}}})},
        {"anthropic 302 portal", claude, html(302, "Sign in to the network")},
        {"anthropic 408 page", claude, html(408, "408 Request Time-out")},
    };
    for (const auto& refusal : refusals) {
      server.enqueue(refusal.reply);
      turns.push_back(app.failed_turn(refusal.name, refusal.vendor));
    }

    // Tool servers: one the server refuses at the handshake, one not there,
    // one whose answer stops short after its head, and a portal answering
    // in the server's place with its page or its redirect.
    server.enqueue(CannedResponse::text(401, "Unauthorized"));
    servers.push_back(app.failed_connect("http 401", remote("Locked", server.url("/mcp"))));
    servers.push_back(
        app.failed_connect("http 404", remote("Missing", server.url("/nothing-here"))));
    server.enqueue(cut_off(200, {{"jsonrpc", "2.0"},
                                 {"id", 0},
                                 {"result",
                                  {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"serverInfo", {{"name", "halting"}, {"version", "1.0.0"}}}}}}));
    servers.push_back(
        app.failed_connect("http 200 cut off", remote("Halting", server.url("/mcp"))));
    server.enqueue(html(200, "Sign in to the network"));
    servers.push_back(app.failed_connect("http 200 portal", remote("Hotel", server.url("/mcp"))));
    CannedResponse redirect = html(302, "Sign in to the network");
    redirect.headers = {{"Location", "http://portal.example/login"}};
    server.enqueue(redirect);
    servers.push_back(app.failed_connect("http 302 portal", remote("Lounge", server.url("/mcp"))));
    // A local server whose runtime is not where the application looks.
    servers.push_back(app.failed_connect("stdio start", {{"name", "Local"},
                                                         {"transport_type", "Stdio"},
                                                         {"command", "npx"},
                                                         {"args", {"-y", "some-server@1.0.0"}},
                                                         {"env", Json::object()},
                                                         {"url", nullptr},
                                                         {"headers", Json::object()}}));
  }
  {
    LoopbackPort refusing(LoopbackPort::Meets::kRefusal);
    RowApp app(refusing.url());
    for (const Vendor& vendor : vendors())
      turns.push_back(app.failed_turn(vendor.name + " refused", vendor));
    servers.push_back(app.failed_connect("http refused", remote("Away", refusing.url() + "/mcp")));
  }
  {
    // A server that takes the request and closes the connection unanswered.
    LoopbackPort dropping(LoopbackPort::Meets::kDrop);
    RowApp app(dropping.url());
    servers.push_back(
        app.failed_connect("http dropped", remote("Dropping", dropping.url() + "/mcp")));
  }
  {
    // TLS spoken to a server that answers in plain HTTP.
    FakeHttpServer plain;
    RowApp app("https://127.0.0.1:" + std::to_string(plain.port()));
    turns.push_back(app.failed_turn("anthropic tls", vendors()[0]));
  }
  {
    LoopbackPort silent(LoopbackPort::Meets::kSilence);
    RowApp app(silent.url());
    turns.push_back(app.failed_turn("anthropic time-out", vendors()[0]));
    servers.push_back(app.failed_connect("http time-out", remote("Silent", silent.url() + "/mcp")));
  }

  // What each row must carry for the page to word it.
  for (const auto& row : turns) {
    SCOPED_TRACE(row["name"].get<std::string>());
    ASSERT_TRUE(row["event"].is_object());
    ASSERT_TRUE(row["stored"].is_object());
    EXPECT_EQ(row["event"]["error"], row["stored"]["content"]);
    EXPECT_EQ(row["stored"]["metadata"], "{\"failure\":" + row["event"]["failure"].dump() + "}");
    EXPECT_EQ(row["event"]["failure"]["vendor"], row["vendor"]);
  }
  for (const auto& row : servers) {
    SCOPED_TRACE(row["name"].get<std::string>());
    ASSERT_TRUE(row["event"].is_object());
    EXPECT_EQ(row["event"]["error"], row["stored"]["error"]);
    EXPECT_EQ(row["event"]["failure"], row["stored"]["failure"]);
    EXPECT_TRUE(row["event"]["failure"].is_object());
  }
  auto find = [](const Json& rows, const std::string& name) {
    for (const auto& row : rows)
      if (row["name"] == name) return row["event"]["failure"];
    return Json();
  };
  EXPECT_EQ(find(turns, "anthropic 503 empty")["statusCode"], 503);
  EXPECT_EQ(find(turns, "anthropic 503 text")["step"], "status");
  EXPECT_EQ(find(turns, "anthropic 200 html")["step"], "reply");
  // An answer cut off after its head keeps its status: it was no failure to
  // reach the vendor, and the reason says what went wrong.
  for (const Vendor& vendor : vendors()) {
    for (const auto& [status, step] : {std::pair{503, "status"}, std::pair{200, "reply"}}) {
      const std::string name = vendor.name + " " + std::to_string(status) + " cut off";
      EXPECT_EQ(find(turns, name), (Json{{"vendor", vendor.name},
                                         {"step", step},
                                         {"statusCode", status},
                                         {"unreachable", false},
                                         {"reason", "cut_off"},
                                         {"exitStatus", nullptr},
                                         {"signal", nullptr}}))
          << name;
    }
  }
  // The reason each row's body or exchange names, and only there.
  std::map<std::string, Json> reasons = {
      {"anthropic 401 key", "invalid_key"},  {"openai 401 invalid key", "invalid_key"},
      {"gemini 400 bad key", "invalid_key"}, {"anthropic 302 portal", "not_vendor"},
      {"anthropic time-out", "timeout"},
  };
  for (const Vendor& vendor : vendors()) {
    reasons[vendor.name + " 200 html"] = "not_vendor";
    reasons[vendor.name + " 503 cut off"] = "cut_off";
    reasons[vendor.name + " 200 cut off"] = "cut_off";
  }
  for (const auto& row : turns) {
    const std::string name = row["name"].get<std::string>();
    auto reason = reasons.find(name);
    EXPECT_EQ(row["event"]["failure"]["reason"], reason == reasons.end() ? Json() : reason->second)
        << name;
  }
  for (const char* name : {"anthropic refused", "openai refused", "gemini refused", "anthropic tls",
                           "anthropic time-out"}) {
    EXPECT_EQ(find(turns, name)["unreachable"], true) << name;
    EXPECT_EQ(find(turns, name)["step"], "request") << name;
  }
  EXPECT_EQ(find(servers, "http 401")["statusCode"], 401);
  EXPECT_EQ(find(servers, "http refused")["unreachable"], true);
  // The request reached it: no failure to reach it.
  EXPECT_EQ(find(servers, "http dropped")["unreachable"], false);
  EXPECT_EQ(find(servers, "stdio start")["step"], "start");
  // What the exchange named, whatever the status it came with.
  const std::map<std::string, Json> server_reasons = {{"http 200 cut off", "cut_off"},
                                                      {"http 200 portal", "not_vendor"},
                                                      {"http 302 portal", "not_vendor"},
                                                      {"http dropped", "dropped"},
                                                      {"http time-out", "timeout"}};
  for (const auto& row : servers) {
    const std::string name = row["name"].get<std::string>();
    auto reason = server_reasons.find(name);
    EXPECT_EQ(row["event"]["failure"]["reason"],
              reason == server_reasons.end() ? Json() : reason->second)
        << name;
  }
  EXPECT_EQ(find(servers, "http 200 cut off")["statusCode"], 200);
  EXPECT_EQ(find(servers, "http 302 portal")["statusCode"], 302);

  // Written whole, then renamed: the wording test never reads half a file.
  const std::string path = rows_path();
  const std::string partial = path + ".part-" + std::to_string(::getpid());
  std::ofstream(partial) << Json{{"turns", turns}, {"servers", servers}}.dump(2) << "\n";
  ASSERT_EQ(std::rename(partial.c_str(), path.c_str()), 0) << path;
}

}  // namespace
}  // namespace tandemix::engine
