#include "support/io.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace marrowby {

namespace {

// strerror_r comes in two forms depending on the feature macros: the GNU one
// answers the text (which need not be in `buffer`), the XSI one answers 0 and
// fills `buffer`.
[[maybe_unused]] const char* strerror_r_text(const char* answered, const char* /*buffer*/) { return answered; }
[[maybe_unused]] const char* strerror_r_text(int answered, const char* buffer) {
  return answered == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string os_error_description(int errnum) {
  char buffer[256] = {};
  return strerror_r_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
}

std::string io_error_text(int errnum) {
  return os_error_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

void print_once_to_stderr(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> printed;
  std::lock_guard lock(mutex);
  if (!printed.insert(line).second) return;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace marrowby
