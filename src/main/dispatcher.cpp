#include "main/dispatcher.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tandemix::dispatch {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string missing_key_text(std::string_view name, std::string_view key) {
  return invalid_arg_text(name, key, fmt::format("command {} missing required key {}", name, key));
}

std::string invalid_arg_text(std::string_view name, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

namespace detail {
const Json* find_key(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  // A key given twice in the payload object: the last one counts.
  const Json* found = nullptr;
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (it.key() == key) found = &it.value();
  return found;
}
}  // namespace detail

const CommandRow* find_command(std::string_view name) {
  // Exact, case-sensitive match: length first, then bytes.
  for (const auto& row : command_table()) {
    if (row.name.size() == name.size() && std::memcmp(row.name.data(), name.data(), name.size()) == 0)
      return &row;
  }
  return nullptr;
}

bool dispatch(App& app, std::string_view name, Json payload, Resolver resolver) {
  const CommandRow* row = find_command(name);
  if (!row) return false;
  if (row->mode == Mode::kSync) {
    resolver(row->invoke(app, *row, payload));
    return true;
  }
  app.tasks().spawn([&app, row, payload = std::move(payload), resolver = std::move(resolver)]() mutable {
    resolver(row->invoke(app, *row, payload));
  });
  return true;
}

Answer dispatch_blocking(App& app, std::string_view name, Json payload) {
  const CommandRow* row = find_command(name);
  if (!row) return tl::unexpected(not_found_text(name));
  return row->invoke(app, *row, payload);
}

}  // namespace tandemix::dispatch
