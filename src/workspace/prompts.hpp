#pragma once
// The prompt library of each desk: reusable instruction templates with named
// variables (table `prompts`). Prompts belong to a desk.
//
// Every function opens its own short-lived connection; database failures are
// answered with SQLite's own text. Any thread; the prompt commands serialise
// their calls through the sign-in gate.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

struct PromptVariable {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> default_value;
  bool required = false;
};

inline auto json_fields(const PromptVariable*) {
  return std::make_tuple(json_field("name", &PromptVariable::name),
                         json_field("description", &PromptVariable::description),
                         json_field("defaultValue", &PromptVariable::default_value),
                         json_field("required", &PromptVariable::required));
}

struct Prompt {
  int64_t id = 0;
  std::string desk_id;
  std::string title;
  std::string content;
  std::vector<PromptVariable> variables;
  std::string created_at;
  std::string updated_at;
};

inline auto json_fields(const Prompt*) {
  return std::make_tuple(
      json_field("id", &Prompt::id), json_field("deskId", &Prompt::desk_id),
      json_field("title", &Prompt::title), json_field("content", &Prompt::content),
      json_field("variables", &Prompt::variables), json_field("createdAt", &Prompt::created_at),
      json_field("updatedAt", &Prompt::updated_at));
}

struct CreatePromptRequest {
  std::string desk_id;
  std::string title;
  std::string content;
  std::vector<PromptVariable> variables;
};

inline auto json_fields(const CreatePromptRequest*) {
  return std::make_tuple(json_field("deskId", &CreatePromptRequest::desk_id),
                         json_field("title", &CreatePromptRequest::title),
                         json_field("content", &CreatePromptRequest::content),
                         json_field("variables", &CreatePromptRequest::variables));
}

struct UpdatePromptRequest {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::vector<PromptVariable> variables;
};

inline auto json_fields(const UpdatePromptRequest*) {
  return std::make_tuple(json_field("id", &UpdatePromptRequest::id),
                         json_field("title", &UpdatePromptRequest::title),
                         json_field("content", &UpdatePromptRequest::content),
                         json_field("variables", &UpdatePromptRequest::variables));
}

// Stores the prompt and answers it as read back.
Result<Prompt> create_prompt(App& app, const CreatePromptRequest& request);
// Newest first.
Result<std::vector<Prompt>> get_prompts_for_desk(App& app, const std::string& desk_id);
Result<Prompt> update_prompt(App& app, const UpdatePromptRequest& request);
// An id without a row is no error.
Result<void> delete_prompt(App& app, int64_t prompt_id);

}  // namespace tandemix::workspace
