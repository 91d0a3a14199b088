#include "support/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace marrowby {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The texts show the instant they are given, to the millisecond, also one
// before 1970 (whose milliseconds count into its own second) and a whole
// second. Local time differs from UTC by whole quarters of an hour, so the
// seconds and milliseconds agree, whatever the machine's time zone.
TEST(TimeText, TheGivenInstantToTheMillisecond) {
  struct Case {
    system_clock::time_point when;
    std::string utc;
  };
  const std::vector<Case> cases = {
      {sys_days(2026y / 12 / 13) + 18h + 39min + 6s + 123ms, "2026-12-13T18:39:06.123Z"},
      {sys_days(2025y / 1 / 1) + 7ms, "2025-01-01T00:00:00.007Z"},
      {sys_days(2025y / 1 / 1), "2025-01-01T00:00:00.000Z"},
      {system_clock::time_point(-1500ms), "1969-12-31T23:59:58.500Z"},
  };
  const std::regex local_form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  for (const auto& c : cases) {
    EXPECT_EQ(utc_rfc3339_ms(c.when), c.utc);
    const std::string local = local_timestamp(c.when);
    EXPECT_TRUE(std::regex_match(local, local_form)) << local;
    EXPECT_EQ(local.substr(local.size() - 6), c.utc.substr(c.utc.size() - 7, 6)) << local << " for " << c.utc;
  }
}

}  // namespace
}  // namespace marrowby
