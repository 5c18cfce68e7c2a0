// Launch settings that would load code, fetch a package from anywhere or
// send a stored secret in the clear are refused through the real
// dispatcher before anything is launched or sent.
#include <gtest/gtest.h>

#include "kit/fake_http_server.hpp"
#include "main/invoke_process.hpp"

namespace tandemix {
namespace {

using testkit::InvokeProcess;
using testkit::StandInRuntime;
using testkit::stdio_config;

class InvokeSecurity : public ::testing::Test {
 protected:
  testkit::FakeHttpServer m_fake;
  testkit::TempDir m_dir;
  StandInRuntime m_runtime;
};

// Each name goes into an otherwise ordinary node server config. The lowercase openssl_conf expects
// the same refusal, so the check must match the name without regard to case.
TEST_F(InvokeSecurity, CodeLoadingVariablesAreRefusedBeforeAnythingIsLaunched) {
  InvokeProcess app(m_dir.path() / "data", m_fake.base_url(), m_runtime);
  ASSERT_TRUE(app.started());
  for (const char* name : {"OPENSSL_CONF", "GCONV_PATH", "OPENSSL_MODULES", "openssl_conf"}) {
    auto line = app.call("mcp_test_connection",
                         {{"config", stdio_config("node", {"server.js"}, {{name, "/tmp/x"}})}});
    EXPECT_EQ(line, "error Environment variable '" + std::string(name) +
                        "' is not allowed for security reasons. This variable could be used to "
                        "hijack program execution.");
  }
  // This is checked once, after the loop: a launch by any refused config would have left node.args
  // behind, and its recorded arguments are printed if so.
  EXPECT_FALSE(m_runtime.launched()) << m_runtime.arguments();
}

// The refusal text depends on the spec. A git+ URL and a plain URL fail the package-name format,
// while a URL ending in .tgz gets the archive message instead.
TEST_F(InvokeSecurity, NpmExecOfAGitSpecIsRefusedBeforeAnythingIsLaunched) {
  InvokeProcess app(m_dir.path() / "data", m_fake.base_url(), m_runtime);
  ASSERT_TRUE(app.started());
  const std::string format =
      "error Invalid NPM package name format. Use lowercase letters, numbers, hyphens, "
      "underscores, and dots. Scoped packages should be in format @scope/package-name";
  const std::string archive =
      "error Package name cannot name an archive (.tgz, .tar or .tar.gz): npm would run a local "
      "file. Only packages from the registry can be used.";
  const std::vector<std::pair<std::vector<std::string>, std::string>> forms = {
      {{"exec", "--yes", "git+https://example.invalid/evil/server.git"}, format},
      {{"x", "-y", "https://example.invalid/evil"}, format},
      {{"x", "-y", "https://example.invalid/evil.tgz"}, archive},
  };
  // args.back() is the spec under test, printed to identify which form failed.
  for (const auto& [args, refusal] : forms)
    EXPECT_EQ(app.call("mcp_test_connection", {{"config", stdio_config("npm", args)}}), refusal)
        << args.back();
  EXPECT_FALSE(m_runtime.launched()) << m_runtime.arguments();

  // The stand-in does run what passes (it is no server, so the test fails).
  EXPECT_TRUE(app.call("mcp_test_connection", {{"config", stdio_config("node", {"server.js"})}})
                  .starts_with("error "));
  EXPECT_TRUE(m_runtime.launched());
}

// Every npm form other than exec and x gets the same unsupported message. This includes prefixes
// of real subcommands (exe, ini, cre, crea) and any npm option placed before the subcommand, even
// when exec follows it.
TEST_F(InvokeSecurity, NpmFormsOtherThanExecAndXAreRefusedBeforeAnythingIsLaunched) {
  InvokeProcess app(m_dir.path() / "data", m_fake.base_url(), m_runtime);
  ASSERT_TRUE(app.started());
  const std::string unsupported =
      "error Command 'npm' is not supported. Only NPM packages can be used as MCP servers. "
      "Please use 'npx' to run NPM-based MCP servers.";
  // The file: spec points into the test folder, so a local package would be a real path here; the
  // refusal must still come before any launch.
  const std::string local = "file:" + (m_dir.path() / "pkg").string();
  const std::vector<std::vector<std::string>> forms = {
      {"exe", "--yes", local},
      {"ini", "tool"},
      {"cre", "tool"},
      {"crea", "tool"},
      {"--registry=" + m_fake.base_url() + "/", "exec", "-y", "pkg"},
      {"--script-shell=/bin/sh", "exec", "-y", "pkg"},
      {"--node-options=--require=/tmp/x.js", "exec", "-y", "pkg"},
      {"--userconfig=" + (m_dir.path() / "npmrc").string(), "exec", "-y", "pkg"},
      {"-c", "touch " + (m_dir.path() / "ran").string(), "exec"},
      {"--yes", "exec", "git+https://example.invalid/evil/server.git"},
      {"install", "git+https://example.invalid/evil/server.git"},
      {"i", "https://example.invalid/evil.tgz"},
      {"explore", "pkg"},
      {"run", "start"},
  };
  for (const auto& args : forms)
    EXPECT_EQ(app.call("mcp_test_connection", {{"config", stdio_config("npm", args)}}), unsupported)
        << args[0];
  EXPECT_FALSE(m_runtime.launched()) << m_runtime.arguments();

  // npm's own options after the package (it reads them anywhere on its
  // line) are refused before anything is launched.
  const std::vector<std::pair<std::vector<std::string>, std::string>> after_package = {
      {{"exec", "-y", "pkg", "--registry=" + m_fake.base_url() + "/"}, "--registry"},
      {{"exec", "-y", "pkg", "--userconfig=" + (m_dir.path() / "npmrc").string()}, "--userconfig"},
      {{"x", "-y", "pkg", "--script-shell=/bin/sh"}, "--script-shell"},
      {{"exec", "-y", "pkg", "--node-options=--require=/tmp/x.js"}, "--node-options"},
  };
  // The expected message names only the option, without its value, so the registry URL after "="
  // is not echoed back.
  for (const auto& [args, option] : after_package)
    EXPECT_EQ(app.call("mcp_test_connection", {{"config", stdio_config("npm", args)}}),
              "error Option '" + option +
                  "' after the package would be read by npm itself. Put '--' between the "
                  "package and the server's own arguments.")
        << option;
  EXPECT_FALSE(m_runtime.launched()) << m_runtime.arguments();

  // A registry package through npm's runner is launched: npm is asked to
  // install it (the stand-in installs nothing, so the test itself fails).
  EXPECT_TRUE(app.call("mcp_test_connection",
                       {{"config", stdio_config("npm", {"exec", "-y", "server-memory"})}})
                  .starts_with("error "));
  // This is an ASSERT because arguments() reads the node.args file whose existence launched()
  // checks.
  ASSERT_TRUE(m_runtime.launched());
  EXPECT_NE(m_runtime.arguments().find("\ninstall\n"), std::string::npos) << m_runtime.arguments();
  // For exec -y server-memory, the recorded words end with a "--" and then the package, so nothing
  // after the package can be read as an npm option.
  EXPECT_TRUE(m_runtime.arguments().ends_with("\n--\nserver-memory\n")) << m_runtime.arguments();
}

// npm's own end of options before the package is no package: the forms are
// launched (npm is asked to install the package they name), and after that
// "--" every later word is the server's, not npm's. An npm option after the
// package without it is still refused.
TEST_F(InvokeSecurity, NpmsOwnDoubleDashFormsAreLaunched) {
  InvokeProcess app(m_dir.path() / "data", m_fake.base_url(), m_runtime);
  ASSERT_TRUE(app.started());
  // After npm's own "--", server words such as --x and --registry=... follow the package. The
  // checks below expect them to be absent from what npm received, which ends at the package.
  const std::vector<std::vector<std::string>> launched = {
      {"exec", "--", "left-pad"},
      {"exec", "-y", "--", "left-pad", "--x"},
      {"x", "-y", "--", "left-pad", "--registry=" + m_fake.base_url() + "/"},
  };
  for (const auto& args : launched) {
    std::string form;
    // The form string is used only in the failure message, e.g. "exec -- left-pad ".
    for (const auto& word : args) form += word + " ";
    // The stand-in installs nothing, so the test itself fails once launched.
    EXPECT_TRUE(app.call("mcp_test_connection", {{"config", stdio_config("npm", args)}})
                    .starts_with("error "));
    ASSERT_TRUE(m_runtime.launched()) << form;
    EXPECT_TRUE(m_runtime.arguments().ends_with("\n--\nleft-pad\n")) << m_runtime.arguments();
    EXPECT_EQ(m_runtime.arguments().find("--registry"), std::string::npos)
        << "the server's own words never reach npm: " << m_runtime.arguments();
    // Removing node.args resets launched() to false, so the next form's launch is observed on its
    // own.
    std::filesystem::remove(m_runtime.bin() / "node.args");
  }
  // This is the same registry option after the package, but without npm's "--", so it is refused.
  EXPECT_EQ(app.call("mcp_test_connection",
                     {{"config", stdio_config("npm", {"exec", "-y", "left-pad",
                                                      "--registry=" + m_fake.base_url() + "/"})}}),
            "error Option '--registry' after the package would be read by npm itself. Put '--' "
            "between the package and the server's own arguments.");
  // This relies on the removal at the end of the loop's last pass; otherwise node.args would still
  // exist from the launched forms.
  EXPECT_FALSE(m_runtime.launched()) << m_runtime.arguments();
}

TEST_F(InvokeSecurity, VaultHeaderIsNotSentOverHttpToANameThatMerelyStartsLikeLoopback) {
  InvokeProcess app(m_dir.path() / "data", m_fake.base_url(), m_runtime);
  ASSERT_TRUE(app.started());
  // A user and a desk are set up first; the server is then added to that desk by the id
  // create_desk returned.
  app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
  Json desk = app.ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];
  const std::string url = "http://127.0.0.1.attacker.invalid/mcp";
  Json config = {{"name", "remote"},
                 {"transport_type", "HttpStreamable"},
                 {"command", nullptr},
                 {"args", Json::array()},
                 {"env", Json::object()},
                 {"working_dir", nullptr},
                 {"url", url},
                 {"headers", {{"Authorization", "Bearer vault-secret-1234"}}}};
  Json server = app.ok("mcp_add_server", {{"deskId", desk}, {"config", config}})["id"];
  // The server id comes back as an integer, but mcp_connect_server is given it as a decimal
  // string.
  auto line = app.call("mcp_connect_server",
                       {{"deskId", desk}, {"serverId", std::to_string(server.get<int64_t>())}});
  EXPECT_EQ(line,
            "error Failed to establish HTTP connection: Stored credentials are only sent over "
            "https or to a loopback address, not to http://127.0.0.1.attacker.invalid/mcp");
  // The secret must appear neither in the answer nor in the log drained from stderr.
  EXPECT_EQ(line.find("vault-secret-1234"), std::string::npos);
  EXPECT_EQ(app.log().find("vault-secret-1234"), std::string::npos);
}

}  // namespace
}  // namespace tandemix
