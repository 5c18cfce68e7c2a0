#include "main/dispatcher.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <new>

namespace tandemix::dispatch {

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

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

// The dispatcher is the edge between the page and the commands: an exception
// that escapes a command (a library throwing) must not end the process from
// the UI thread or a worker; the call is rejected with its text instead. An
// allocation failure gets a plain text rather than the library's.
Answer run_row(App& app, const CommandRow& row, const Json& payload) {
  try {
    return row.invoke(app, row, payload);
  } catch (const std::bad_alloc&) {
    return fail("Out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail(fmt::format("Command {} failed", row.name));
  }
}

const CommandRow* find_command(std::string_view name) {
  // Exact, case-sensitive match: length first, then bytes.
  for (const auto& row : command_table()) {
    if (row.name.size() == name.size() &&
        std::memcmp(row.name.data(), name.data(), name.size()) == 0)
      return &row;
  }
  return nullptr;
}

bool dispatch(App& app, std::string_view name, Json payload, Resolver resolver) {
  const CommandRow* row = find_command(name);
  if (!row) return false;
  dispatch_row(app, *row, std::move(payload), std::move(resolver));
  return true;
}

void dispatch_row(App& app, const CommandRow& row, Json payload, Resolver resolver) {
  if (row.mode == Mode::kSync) {
    resolver(run_row(app, row, payload));
    return;
  }
  app.tasks().spawn(
      [&app, &row, payload = std::move(payload), resolver = std::move(resolver)]() mutable {
        resolver(run_row(app, row, payload));
      });
}

Answer dispatch_blocking(App& app, std::string_view name, Json payload) {
  const CommandRow* row = find_command(name);
  if (!row) return fail(not_found_text(name), ErrorKind::kNotFound);
  return run_row(app, *row, payload);
}

}  // namespace tandemix::dispatch
