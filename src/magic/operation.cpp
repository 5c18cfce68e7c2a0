/*
 * Runs one magic operation against a language model through run, which both public entry points
 * share; they differ only in whether overrides are passed. A run logs the request and opens its
 * own PhaseLog. It resolves the operation's record and tier, then the model: an advanced alias
 * first, otherwise the configured provider's model for the tier. It then checks and caps the
 * overrides, reads the API key, builds the prompt and, for structured operations, a forced tool,
 * and makes one provider call bounded by env.call_limit through a watchdog thread. Structured
 * operations return the matching tool call's input as compact JSON, and text operations return the
 * content as received.
 */
#include "magic/operation.hpp"

#include <fmt/format.h>

#include <atomic>
#include <thread>
#include <vector>

#include "llm/provider.hpp"
#include "llm/provider_factory.hpp"
#include "logging/logger.hpp"
#include "magic/prompts.hpp"
#include "magic/text.hpp"
#include "magic/tools.hpp"
#include "support/cancel.hpp"

namespace tandemix::magic {
namespace {

using llm_types::LLMModel;
using nlohmann::json;

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

template <class T, class F>
std::string optional_debug(const std::optional<T>& value, F&& render) {
  // Renders values as "Some(0.7)" or "None" in the logs.
  return value ? "Some(" + render(*value) + ")" : "None";
}

std::string limit_text(std::chrono::milliseconds limit) {
  // For example, 30000 ms prints "30 seconds" and 1500 ms prints "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The one wait of a run. The cancel token is the run's own and only the
// time limit ever fires it. A failure names the provider's vendor, so the
// page words it as that vendor's failed call.
Result<provider::LLMResponse> call_within_limit(const provider::LLMProvider& provider,
                                                std::vector<json> messages,
                                                std::optional<std::vector<json>> tools,
                                                std::string system, std::optional<json> tool_choice,
                                                std::chrono::milliseconds limit) {
  // cancel goes to the provider and is fired only by the watchdog; finished wakes the watchdog
  // once the call returns. expired is atomic because the watchdog thread writes it and this thread
  // reads it.
  CancelToken cancel;
  CancelToken finished;
  std::atomic<bool> expired = false;
  std::thread watchdog([&] {
    if (!finished.wait_for(limit)) {
      expired = true;
      cancel.cancel();
    }
  });
  auto response = provider.call_api(std::move(messages), std::move(tools), std::move(system),
                                    std::move(tool_choice), cancel);
  // This must come before join; without it, join would block for the whole limit even after a fast
  // answer.
  finished.cancel();
  // Joining here keeps the watchdog's references to these locals valid until it has finished.
  watchdog.join();
  // A successful response is returned even if the limit fired during the call.
  if (response) return response;
  const std::string_view vendor = llm_types::wire_name(provider.provider());
  // Only a fired watchdog turns the failure into a timeout, e.g. "Request timed out after 30
  // seconds". Other failures keep the provider's error and gain the vendor.
  if (expired)
    return fail(Error("Request timed out after " + limit_text(limit), ErrorKind::kTimeout)
                    .with_reason(FailureReason::kTimeout)
                    .with_model_vendor(vendor));
  return fail(response.error().with_model_vendor(vendor));
}

// Overrides the vendor would refuse are refused here, before anything is
// sent, with a text that names the allowed range.
Result<void> check_overrides(const MagicOverrides& overrides, llm_types::Vendor vendor) {
  if (overrides.temperature) {
    const float highest = vendor == llm_types::Vendor::Anthropic ? 1.0f : 2.0f;
    const float t = *overrides.temperature;
    // The negated test also refuses NaN. For example, 1.5 is refused for Anthropic but passes for
    // the other vendors, whose range is 0 to 2.
    if (!(t >= 0.0f && t <= highest))
      return fail(fmt::format("Temperature override {} is out of range for {}: use 0 to {}",
                              f32_plain(t), llm_types::display_name(vendor), f32_plain(highest)),
                  ErrorKind::kInvalidInput);
  }
  // An unset max_tokens override passes; only an explicit 0 is refused.
  if (overrides.max_tokens && *overrides.max_tokens == 0)
    return fail("Max tokens override must be at least 1", ErrorKind::kInvalidInput);
  return {};
}

// overrides is null for a plain run and points at the caller's overrides for an advanced one; most
// steps branch on that.
Result<std::string> run(const MagicEnvironment& env, const std::string& operation_type,
                        const json& context, const std::string& desk_id,
                        const MagicOverrides* overrides) {
  const bool advanced = overrides != nullptr;
  const auto optional_f32 = [](float v) { return f32_debug(v); };
  const auto optional_u32 = [](std::uint32_t v) { return std::to_string(v); };

  // 1. What was asked.
  if (!advanced) {
    TLOG_INFO(kTarget, "✨ [Magic] execute_magic_operation called with operation_type: {}",
              log_safe(operation_type));
    // The whole context may hold user data: debug only.
    TLOG_DEBUG(kTarget, "✨ [Magic] Context: {}", json_for_log(context));
    TLOG_INFO(kTarget, "✨ [Magic] Desk ID: {}", log_safe(desk_id));
  } else {
    TLOG_INFO(kTarget, "✨ [Magic Advanced] execute_magic_operation_advanced called");
    TLOG_INFO(kTarget, "✨ [Magic Advanced] Operation: {}, Model: {}, Temp: {}, Tokens: {}",
              log_safe(operation_type), log_safe(optional_debug(overrides->model, debug_string)),
              optional_debug(overrides->temperature, optional_f32),
              optional_debug(overrides->max_tokens, optional_u32));
  }

  // 2. The run's own log file. It is a diagnostic copy of the run: a phase
  // that cannot be written (a full disk, the folder removed) costs that
  // block, never the operation the user asked for.
  PhaseLog log = TRY(PhaseLog::create(env.data_dir, operation_type, desk_id, env.clock));
  const auto phase = [&log](std::string_view name, std::string_view content) {
    (void)log.log_phase(name, content);
  };

  // 3.
  std::string initial = "Operation Type: " + operation_type + "\nDesk ID: " + desk_id + "\n";
  if (advanced) {
    initial += "Model Override: " + optional_debug(overrides->model, debug_string) + "\n";
    initial +=
        "Temperature Override: " + optional_debug(overrides->temperature, optional_f32) + "\n";
    initial += "Max Tokens Override: " + optional_debug(overrides->max_tokens, optional_u32) + "\n";
  }
  // A context that cannot be pretty-printed is logged as a placeholder text instead of failing the
  // run.
  initial += "Context:\n" + pretty_json(context).value_or("Failed to serialize context") + "\n";
  phase("INITIAL_CONTEXT", initial);

  // 4 to 6. Record, provider, tier and model; then what the request carries.
  const MagicOperationConfig& config = get_system_instruction(operation_type);
  const std::string_view tier = tier_for_operation(operation_type);
  // A known advanced alias fixes the model. No alias, or one model_for_alias does not know, falls
  // back to the first configured provider's model for the tier.
  std::optional<LLMModel> model =
      advanced && overrides->model ? model_for_alias(*overrides->model) : std::nullopt;
  if (!model) {
    // The provider is looked up only when no alias chose the model; with no readable key the run
    // fails with the "No LLM provider configured" text.
    llm_types::Vendor provider = TRY(get_configured_provider(env.api_key));
    model = get_model_for_provider(provider, tier);
  }
  std::optional<float> temperature = config.temperature;
  std::uint32_t asked_tokens = config.max_tokens;
  if (advanced) {
    // Advanced runs always send a temperature: the override, else the record's, else 0.5. Plain
    // runs send the record's temperature, or none.
    temperature = overrides->temperature.value_or(config.temperature.value_or(0.5f));
    asked_tokens = overrides->max_tokens.value_or(config.max_tokens);
  }
  // The check uses the vendor of the model actually chosen, so a temperature of 1.5 passes with
  // one alias and is refused with another.
  if (advanced) TRY(check_overrides(*overrides, model->provider()));
  // For example, asking for 64000 tokens from a model capped at 8192 sends 8192, and an advanced
  // run logs the cut.
  const std::uint32_t max_tokens = capped_max_tokens(*model, asked_tokens);
  if (advanced && max_tokens < asked_tokens)
    TLOG_INFO(kTarget, "✨ [Magic Advanced] max_tokens {} asked, capped to {} for {}", asked_tokens,
              max_tokens, model->model_id());
  const std::string_view display = llm_types::display_name(model->provider());
  const std::string_view wire_id = model->model_id();
  // Empty when no temperature is set, which happens only in plain runs, and only advanced runs
  // print this text.
  const std::string plain_temperature = temperature ? f32_plain(*temperature) : "";

  // 7.
  if (!advanced) {
    phase("SYSTEM_INSTRUCTION",
          fmt::format("Detected Provider: {}\nOperation Tier: {}\nSelected Model: {}\nMax Tokens: "
                      "{}\nTemperature: {}\nSystem Prompt:\n{}\n",
                      display, tier, model->debug_text(), max_tokens,
                      optional_debug(temperature, optional_f32), config.system_prompt));
  } else {
    phase("RESOLVED_PARAMETERS",
          fmt::format("Model: {}\nTemperature: {}\nMax Tokens: {}\nSystem Prompt "
                      "Length: {} chars\n",
                      model->debug_text(), plain_temperature, max_tokens,
                      config.system_prompt.size()));
  }

  // 8, 9.
  std::string api_key = TRY(env.api_key(model->provider()));
  if (!advanced)
    TLOG_INFO(kTarget, "✨ [Magic] Executing {} for desk: {} with model: {}",
              log_safe(operation_type), log_safe(desk_id), wire_id);
  else
    TLOG_INFO(kTarget, "✨ [Magic Advanced] Using model: {} with temp: {}, max_tokens: {}", wire_id,
              plain_temperature, max_tokens);

  // 10, 11.
  std::string prompt = TRY(build_prompt(operation_type, context, env.db_path));
  phase("USER_PROMPT", fmt::format("Length: {} characters\nContent:\n{}\n", prompt.size(), prompt));

  // 12, 13.
  std::vector<json> messages = {{{"role", "user"}, {"content", std::move(prompt)}}};
  // Only operations with a forced tool send tools and a tool choice; advanced runs send the
  // advanced definition of the same tool.
  const std::optional<std::string_view> tool_name = forced_tool_name(operation_type);
  std::optional<std::vector<json>> tools;
  std::optional<json> tool_choice;
  if (tool_name) {
    tools = std::vector<json>{
        *(advanced ? advanced_tool_definition(*tool_name) : forced_tool_definition(*tool_name))};
    tool_choice = forced_tool_choice(*tool_name);
  }

  // 14, 15.
  if (!advanced) {
    TLOG_DEBUG(kTarget, "📤 [Magic] {} request prepared", log_safe(operation_type));
    phase("API_REQUEST", fmt::format("Provider: {}\nModel: {}\nSystem Prompt Length: {} chars\nHas "
                                     "Tools: {}\nHas Tool Choice: {}\n",
                                     display, wire_id, config.system_prompt.size(),
                                     yes_no(tools.has_value()), yes_no(tool_choice.has_value())));
  } else {
    phase("API_REQUEST",
          fmt::format("Provider: {}\nModel: {}\nTemperature: {}\nMax Tokens: {}\nHas "
                      "Tools: {}\nHas Tool Choice: {}\n",
                      display, wire_id, plain_temperature, max_tokens, yes_no(tools.has_value()),
                      yes_no(tool_choice.has_value())));
  }

  // 16 to 19. The provider object lives for this call only.
  llm::ProviderOverrides sent;
  // The temperature is sent only when set, while max_tokens is always sent.
  if (temperature) sent.temperature = llm::temperature_from_f32(*temperature);
  sent.max_tokens = max_tokens;
  auto provider = llm::create_provider(*model, std::move(api_key), env.endpoints, sent);
  TLOG_INFO(kTarget, "🚀 [{}] Calling {} API for {} operation",
            advanced ? "Magic Advanced" : "Magic", display, log_safe(operation_type));
  auto response =
      call_within_limit(*provider, std::move(messages), std::move(tools),
                        std::string(config.system_prompt), std::move(tool_choice), env.call_limit);
  // The provider is released as soon as the call returns, before the response is handled.
  provider.reset();

  // 20.
  if (!response) {
    // The failure keeps the vendor tagged by call_within_limit, is written to the API_ERROR phase
    // and is returned.
    Error error = response.error().wrap("Magic operation request failed");
    phase("API_ERROR", error.message());
    return fail(std::move(error));
  }

  // 21.
  TLOG_INFO(kTarget, "✅ [{}] Received response from {}", advanced ? "Magic Advanced" : "Magic",
            display);
  phase("API_RESPONSE",
        fmt::format("Content Length: {} characters\nTool Calls: {}\nHas Thoughts: {}\n",
                    response->content.size(), response->tool_calls.size(),
                    yes_no(response->thoughts.has_value())));

  // 22. Structured: the first call of the forced tool.
  if (tool_name) {
    // Only the first call to the forced tool counts; other tool calls and any text content are
    // ignored. No such call fails the run with a message naming the operation and the tool.
    const provider::ToolCall* call = nullptr;
    for (const auto& candidate : response->tool_calls) {
      if (candidate.name == *tool_name) {
        call = &candidate;
        break;
      }
    }
    if (!call)
      return fail(fmt::format("{} did not return expected tool response (tool: {})", operation_type,
                              *tool_name));
    // The compact text is what the caller receives; the log shows the pretty form, or the compact
    // one if pretty printing fails.
    auto compact = compact_json_text(call->input);
    if (!compact)
      return fail(
          std::string(advanced ? "Failed to serialize: " : "Failed to serialize tool response: ") +
          "invalid UTF-8 in the tool input");
    const std::string rendered = pretty_json(call->input).value_or(*compact);
    if (!advanced) {
      TLOG_INFO(kTarget, "✅ [Magic] {} completed successfully", log_safe(operation_type));
      phase("FINAL_OUTPUT", fmt::format("Operation: {}\nOutput Type: Tool Response (JSON)\nTool "
                                        "Name: {}\nContent:\n{}\n",
                                        operation_type, *tool_name, rendered));
      phase("OPERATION_COMPLETE", fmt::format("Operation {} completed successfully\nOutput Format: "
                                              "Structured JSON via tool",
                                              operation_type));
    } else {
      phase("FINAL_OUTPUT", "Tool Response (JSON):\n" + rendered + "\n");
    }
    // The structured path returns here, so env.track_usage is never called for it.
    return std::move(*compact);
  }

  // 23. Text: the answer as the provider returned it.
  std::string& content = response->content;
  if (!advanced) {
    TLOG_INFO(kTarget, "✅ [Magic] {} completed successfully", log_safe(operation_type));
    TLOG_INFO(kTarget, "✅ [Magic] Response content length: {} chars", content.size());
    phase("FINAL_OUTPUT", fmt::format("Operation: {}\nOutput Length: {} characters\nOutput Type: "
                                      "Text\nContent:\n{}\n",
                                      operation_type, content.size(), content));
    phase("OPERATION_COMPLETE", fmt::format("Operation {} completed successfully\nLog file: {}",
                                            operation_type, quoted_path(log.path())));
    // Usage is reported only for plain text runs, and only when a callback is set.
    if (env.track_usage) env.track_usage(operation_type, desk_id);
  } else {
    phase("FINAL_OUTPUT", "Text Response:\n" + content + "\n");
  }
  return std::move(content);
}

}  // namespace

Result<std::string> execute_magic_operation(const MagicEnvironment& env, std::string operation_type,
                                            nlohmann::json context, std::string desk_id) {
  // A null overrides pointer selects the plain run.
  return run(env, operation_type, context, desk_id, nullptr);
}

Result<std::string> execute_magic_operation_advanced(const MagicEnvironment& env,
                                                     std::string operation_type,
                                                     nlohmann::json context, std::string desk_id,
                                                     MagicOverrides overrides) {
  // overrides is held by value in this frame, so the pointer stays valid for the whole run.
  return run(env, operation_type, context, desk_id, &overrides);
}

}  // namespace tandemix::magic
