#include "models/server_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandemix::mcp {
namespace {

// The text form reads exactly what it writes, so an id goes back to the page
// as it came; every other spelling is refused.
TEST(ServerId, TextFormRoundTripsAndRefusesOtherSpellings) {
  for (std::string text : {"17", "0", "-4", "9223372036854775807", "-9223372036854775808"}) {
    auto id = ServerId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), text);
    EXPECT_EQ(write_json(*id), Json(id->value())) << "the number form";
  }
  EXPECT_EQ(ServerId::parse("17")->value(), 17);
  for (std::string text : {"", "+", "+17", "017", "-0", "abc", "1a", " 1", "1 ", "1.0",
                           "9223372036854775808", "0x10"}) {
    auto id = ServerId::parse(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().message(), "Invalid server id: " + text);
    EXPECT_TRUE(id.error().is(ErrorKind::kInvalidInput));
  }
}

}  // namespace
}  // namespace tandemix::mcp
