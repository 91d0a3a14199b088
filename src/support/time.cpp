#include "support/time.h"

#include <cstdio>
#include <ctime>

namespace marrowby {

namespace {

// The instant's whole second and the milliseconds into it (0..999, also for
// an instant before 1970, which floor rounds towards the earlier second).
struct SplitTime {
  std::time_t seconds;
  long millis;
};

SplitTime split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = floor<milliseconds>(t.time_since_epoch());
  const auto whole = floor<seconds>(since_epoch);
  return {static_cast<std::time_t>(whole.count()), static_cast<long>((since_epoch - whole).count())};
}

std::string format_tm(const std::tm& tm, const char* pattern, long millis) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03ld", millis);
  return std::string(buf, n) + ms;
}

}  // namespace

std::string local_timestamp(std::chrono::system_clock::time_point t) {
  const SplitTime at = split(t);
  std::tm tm{};
  localtime_r(&at.seconds, &tm);
  return format_tm(tm, "%Y-%m-%d %H:%M:%S", at.millis);
}

std::string utc_rfc3339_ms(std::chrono::system_clock::time_point t) {
  const SplitTime at = split(t);
  std::tm tm{};
  gmtime_r(&at.seconds, &tm);
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S", at.millis) + "Z";
}

}  // namespace marrowby
