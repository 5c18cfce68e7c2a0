#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

// The configuration line is written at Info when it says something new: a
// repeat of the last one written stays below the default level, and any
// change (another deployment, then back) is written again.
TEST(AppConfig, ConfigurationLineAtInfoOnlyWhenItChanges) {
  EndpointSet first = EndpointSet::offline();
  first.environment = "config-line-first";
  EndpointSet second = first;
  second.environment = "config-line-second";
  struct Case {
    const EndpointSet* endpoints;
    const char* environment;
    size_t lines;
  };
  const Case cases[] = {
      {&first, "config-line-first", 1},   {&first, "config-line-first", 0},
      {&second, "config-line-second", 1}, {&second, "config-line-second", 0},
      {&first, "config-line-first", 1},
  };
  for (const Case& c : cases) {
    testkit::LogCapture logs;
    const AppConfig config = AppConfig::load(*c.endpoints);
    EXPECT_EQ(config, AppConfig::from(*c.endpoints));
    EXPECT_EQ(logs.count(std::string("🔧 [CONFIG] Environment: ") + c.environment), c.lines)
        << c.environment;
  }
}

}  // namespace
}  // namespace tandemix
