/*
 * WorkspaceTest owns one TestApp and offers two kinds of helper. ok, err, create_desk and
 * create_conversation go through the command dispatcher, while exec, count and add_user read or
 * write the database on a fresh connection. Being signed in is just the AuthState current_user_id
 * value, which sign_in and sign_out set directly. Failures are recorded as gtest expectations, and
 * the helpers return placeholder values so the test keeps running.
 */
#pragma once
// Shared set-up for the workspace command tests: a TestApp on a temporary
// database, a signed-in user, and calls through the real dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "accounts/auth_state.hpp"
#include "commands/analytics.hpp"
#include "db/database.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::testkit {

class WorkspaceTest : public ::testing::Test {
 protected:
  // Loopback endpoints are used by default, and a subclass may pass its own set.
  explicit WorkspaceTest(EndpointSet endpoints = TestApp::loopback_endpoints())
      : m_test_app(std::move(endpoints)) {}

  App& app() { return m_test_app.app(); }
  TestApp& test_app() { return m_test_app; }
  RecordingEventSink& events() { return m_test_app.events(); }
  db::Connection conn() { return std::move(*db::get_connection(app())); }

  // Inserts a users row and signs that user in.
  int64_t sign_in(const std::string& email = "ann@example.com") {
    int64_t id = add_user(email);
    // This sets the state directly, with no login command.
    app().state<accounts::AuthState>().current_user_id.set(id);
    return id;
  }
  int64_t add_user(const std::string& email) {
    auto c = conn();
    // The name is set to the email too. The row id is read on the same connection, which
    // last_insert_rowid needs.
    EXPECT_TRUE(c.execute("INSERT INTO users (email, name) VALUES (?1, ?2)", {email, email}));
    return c.last_insert_rowid();
  }
  void sign_out() { app().state<accounts::AuthState>().current_user_id.set(std::nullopt); }

  // The answer as JSON; fails the test on a rejection.
  Json ok(std::string_view name, const Json& payload = Json::object()) {
    auto answer = m_test_app.invoke(name, payload);
    // The streamed message is built only when the check fails, so error() is read only when there
    // is no value. err relies on the same rule for *answer.
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error().message();
    // A rejection yields a null Json, which makes the caller's comparison fail.
    if (!answer) return Json();
    return *parse_json(*answer);
  }
  // The rejection text; fails the test on success.
  std::string err(std::string_view name, const Json& payload = Json::object()) {
    auto answer = m_test_app.invoke(name, payload);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << *answer;
    return answer ? std::string() : answer.error().message();
  }

  void exec(const std::string& sql, db::Params params = {}) {
    auto c = conn();
    auto r = c.execute(sql, params);
    // ASSERT returns only from exec, so the calling test goes on.
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t count(const std::string& sql, db::Params params = {}) {
    auto c = conn();
    auto r = c.query_row(sql, params, [](const db::Row& row) { return row.get_i64(0); });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    // -1 marks a failed query.
    return r ? *r : -1;
  }

  std::string create_desk(const std::string& name, const std::string& category = "Work") {
    return ok("create_desk", {{"name", name}, {"category", category}})["id"].get<std::string>();
  }
  int64_t create_conversation(const std::string& desk_id) {
    return ok("create_conversation_for_desk", {{"deskId", desk_id}})["id"].get<int64_t>();
  }
  Json item(int64_t conversation_id, const std::string& item_id, int64_t sequence,
            const std::string& type = "user") {
    return Json{{"item_id", item_id},
                {"conversation_id", conversation_id},
                {"item_type", type},
                {"sequence", sequence},
                {"content", "text " + item_id},
                {"created_at", "2020-01-01 00:00:00"}};
  }

  // Lets fire-and-forget usage events finish.
  void drain_analytics() { commands::analytics_sender(app())->wait_idle(); }

 private:
  TestApp m_test_app;
};

}  // namespace tandemix::testkit
