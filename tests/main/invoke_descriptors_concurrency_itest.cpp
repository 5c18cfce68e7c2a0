// A tool server started while one of the application's HTTP transfers is
// open (an analytics event held by the collector) holds nothing of the
// application's: only its standard streams.
#include <gtest/gtest.h>

#include "kit/fake_http_server.hpp"
#include "main/invoke_process.hpp"

namespace tandemix {
namespace {

using namespace std::chrono_literals;

TEST(InvokeDescriptors, ServerStartedDuringAnOpenTransferSeesOnlyItsStandardStreams) {
  testkit::FakeHttpServer fake;
  testkit::TempDir dir;
  testkit::StandInRuntime runtime;
  testkit::InvokeProcess app(dir.path() / "data", fake.base_url(), runtime);
  ASSERT_TRUE(app.started());
  app.ok("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@example.com"}});
  Json desk = app.ok("create_desk", {{"name", "Work"}, {"category", "Personal"}})["id"];

  // From here every request is held open until the fake stops.
  const size_t before = fake.request_count();
  for (int i = 0; i < 8; ++i) {
    auto held = testkit::CannedResponse::text(200, "late");
    held.delay = 60s;
    fake.enqueue(held);
  }
  app.ok("mcp_add_server",
         {{"deskId", desk}, {"config", testkit::stdio_config("node", {"server.js"})}});
  ASSERT_TRUE(fake.wait_for_requests(before + 1, 30s)) << "the analytics event was not sent";
  const auto held_path = fake.requests().back().path;

  auto line =
      app.call("mcp_test_connection", {{"config", testkit::stdio_config("node", {"server.js"})}});
  EXPECT_TRUE(line.starts_with("error ")) << line;
  ASSERT_TRUE(runtime.launched());
  EXPECT_EQ(runtime.descriptors(), (std::vector<int>{0, 1, 2}))
      << "while " << held_path << " was held:\n"
      << runtime.listing();
  fake.stop();
}

}  // namespace
}  // namespace tandemix
