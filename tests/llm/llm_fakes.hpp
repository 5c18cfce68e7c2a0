#pragma once
// Replies in the wire formats of the three model APIs, for scripting a
// loopback FakeHttpServer: successful messages with text and tool calls, and
// the error bodies each vendor sends with its status codes; and the calls
// the provider tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/endpoint_set.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/provider.hpp"
#include "support/cancel.hpp"

namespace tandemix::testkit::llm_fakes {

using nlohmann::json;

// Every model API at the fake server; everything else at a dead port.
inline EndpointSet endpoints_for(const FakeHttpServer& server) {
  EndpointSet endpoints = TestApp::loopback_endpoints();
  endpoints.anthropic_api_url = server.base_url();
  endpoints.openai_api_url = server.base_url();
  endpoints.gemini_api_url = server.base_url();
  return endpoints;
}

// ----- Anthropic Messages -----

inline json anthropic_text(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}
inline json anthropic_tool_use(std::string id, std::string name, json input) {
  return {{"type", "tool_use"},
          {"id", std::move(id)},
          {"name", std::move(name)},
          {"input", std::move(input)}};
}
inline json anthropic_message_body(std::vector<json> content) {
  bool calls_tool = false;
  for (const auto& block : content)
    calls_tool = calls_tool || block.value("type", "") == "tool_use";
  return {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-sonnet-4-5-20250929"},
          {"content", std::move(content)},
          {"stop_reason", calls_tool ? "tool_use" : "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 25}, {"output_tokens", 12}}}};
}
inline CannedResponse anthropic_message(std::vector<json> content) {
  return CannedResponse::json(200, anthropic_message_body(std::move(content)));
}
// 400 invalid_request_error, 401 authentication_error, 403 permission_error,
// 429 rate_limit_error, 529 overloaded_error.
inline CannedResponse anthropic_error(int status, std::string type, std::string message) {
  CannedResponse response = CannedResponse::json(
      status,
      {{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}});
  response.headers.emplace_back("request-id", "req_011CQ2f1bXz9");
  return response;
}

// ----- OpenAI Chat Completions -----

inline json openai_tool_call(std::string id, std::string name, std::string arguments) {
  return {{"id", std::move(id)},
          {"type", "function"},
          {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}
inline CannedResponse openai_completion(std::optional<std::string> content,
                                        std::vector<json> tool_calls = {}) {
  json message = {{"role", "assistant"},
                  {"content", content ? json(*content) : json(nullptr)},
                  {"refusal", nullptr},
                  {"annotations", json::array()}};
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  return CannedResponse::json(
      200, {{"id", "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT"},
            {"object", "chat.completion"},
            {"created", 1741569952},
            {"model", "gpt-4.1-2025-04-14"},
            {"choices",
             {{{"index", 0},
               {"message", message},
               {"logprobs", nullptr},
               {"finish_reason", tool_calls.empty() ? "stop" : "tool_calls"}}}},
            {"usage", {{"prompt_tokens", 19}, {"completion_tokens", 10}, {"total_tokens", 29}}}});
}
inline CannedResponse openai_error(int status, std::string message, std::string type,
                                   std::optional<std::string> code) {
  return CannedResponse::json(status, {{"error",
                                        {{"message", std::move(message)},
                                         {"type", std::move(type)},
                                         {"param", nullptr},
                                         {"code", code ? json(*code) : json(nullptr)}}}});
}

// ----- Gemini generateContent -----

inline CannedResponse gemini_reply(json parts) {
  return CannedResponse::json(
      200, {{"candidates",
             {{{"content", {{"parts", std::move(parts)}, {"role", "model"}}},
               {"finishReason", "STOP"},
               {"index", 0}}}},
            {"usageMetadata",
             {{"promptTokenCount", 8}, {"candidatesTokenCount", 4}, {"totalTokenCount", 12}}},
            {"modelVersion", "gemini-2.5-flash"},
            {"responseId", "mN1aaPzKBo2kqtsP0cbhsAg"}});
}
// Google's error envelope; `reason` adds the ErrorInfo detail (for example
// "API_KEY_INVALID").
inline CannedResponse gemini_error(int status, std::string status_name, std::string message,
                                   std::optional<std::string> reason = std::nullopt) {
  json error = {
      {"code", status}, {"message", std::move(message)}, {"status", std::move(status_name)}};
  if (reason) {
    error["details"] = {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                         {"reason", *reason},
                         {"domain", "googleapis.com"},
                         {"metadata", {{"service", "generativelanguage.googleapis.com"}}}}};
  }
  CannedResponse response = CannedResponse::json(status, {{"error", error}});
  response.content_type = "application/json; charset=UTF-8";
  return response;
}

// A reply whose head arrives at once and whose body trickles for ~10 s.
inline CannedResponse slow_body(std::string first_chunk) {
  CannedResponse response;
  response.status = 200;
  response.content_type = "application/json";
  response.chunks.push_back(std::move(first_chunk));
  for (int i = 0; i < 100; ++i) response.chunks.push_back(" ");
  response.chunk_interval = std::chrono::milliseconds(100);
  return response;
}

// A reply whose head comes only after 10 s.
inline CannedResponse slow_head(CannedResponse response) {
  response.delay = std::chrono::seconds(10);
  return response;
}

// A reply whose Content-Type says JSON, whatever its body holds.
inline CannedResponse json_typed(int status, std::string body,
                                 std::string type = "application/json") {
  auto reply = CannedResponse::text(status, std::move(body));
  reply.content_type = std::move(type);
  return reply;
}

// ----- Refusals in the vendors' documented shapes, and what stands between -----

// A key the vendor does not take: Anthropic 401 authentication_error,
// OpenAI 401 invalid_api_key, Gemini 400 INVALID_ARGUMENT with the
// ErrorInfo reason API_KEY_INVALID.
inline CannedResponse anthropic_bad_key() {
  return anthropic_error(401, "authentication_error", "invalid x-api-key");
}
inline CannedResponse openai_bad_key() {
  return openai_error(401,
                      "Incorrect API key provided: sk-proj-****cdef. You can find your API key "
                      "at https://platform.openai.com/account/api-keys.",
                      "invalid_request_error", "invalid_api_key");
}
inline CannedResponse gemini_bad_key() {
  return gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                      "API_KEY_INVALID");
}
// The caller's country refused: OpenAI 403, Gemini 400 FAILED_PRECONDITION.
inline CannedResponse openai_region_refused() {
  return openai_error(403, "Country, region, or territory not supported", "request_forbidden",
                      "unsupported_country_region_territory");
}
inline CannedResponse gemini_region_refused() {
  return gemini_error(400, "FAILED_PRECONDITION",
                      "User location is not supported for the API use.");
}
// A model the key cannot use (404).
inline CannedResponse anthropic_missing_model(const std::string& model) {
  return anthropic_error(404, "not_found_error", "model: " + model);
}
inline CannedResponse openai_missing_model(const std::string& model) {
  return openai_error(404,
                      "The model `" + model + "` does not exist or you do not have access to it.",
                      "invalid_request_error", "model_not_found");
}
inline CannedResponse gemini_missing_model(const std::string& model) {
  return gemini_error(404, "NOT_FOUND",
                      "models/" + model +
                          " is not found for API version v1beta, or is not supported for "
                          "generateContent. Call ListModels to see the list of available models "
                          "and their supported methods.");
}
// A captive portal's answer to any request: a redirect to its sign-in page.
inline CannedResponse portal_redirect() {
  CannedResponse response = CannedResponse::text(
      302, "<html><body><a href=\"http://portal.example/login\">Sign in</a></body></html>");
  response.content_type = "text/html";
  response.headers.emplace_back("Location", "http://portal.example/login?return=api");
  return response;
}
// `reply`'s head and the first half of its body, then the connection closes
// short of the length the head declared.
inline CannedResponse cut_short(CannedResponse reply) {
  reply.declared_length = reply.body.size();
  reply.chunks = {reply.body.substr(0, reply.body.size() / 2)};
  return reply;
}

// ----- Provider calls -----

// The smallest conversation: one user "Hi".
// A page where a model reply was expected (a proxy's sign-in page).
inline CannedResponse html_reply(int status, std::string page) {
  CannedResponse response = CannedResponse::text(status, std::move(page));
  response.content_type = "text/html; charset=utf-8";
  return response;
}

inline std::vector<json> hello() { return {{{"role", "user"}, {"content", "Hi"}}}; }

// Runs a call of hello() on its own thread and cancels once `ready` returns.
inline Result<provider::LLMResponse> call_and_cancel(const provider::LLMProvider& p,
                                                     const std::function<void()>& ready) {
  CancelToken cancel;
  auto future = std::async(std::launch::async, [&] {
    return p.call_api(hello(), std::nullopt, std::nullopt, std::nullopt, cancel);
  });
  ready();
  cancel.cancel();
  // Far longer than the abort takes; the slow replies above need 10 s.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return future.get();
}

}  // namespace tandemix::testkit::llm_fakes
