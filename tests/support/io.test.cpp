/*
 * Checks that io_error_text turns an error into the system's description followed by its number in
 * parentheses. It covers a bare errno value, an error_code in the generic category and one in the
 * system category. A code from an unrelated category is expected to come out as that category's
 * own message, with no number added.
 */
#include "support/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <vector>

namespace marrowby {
namespace {

// Callers compare and pass on these texts, and the page shows them.
TEST(IoErrorText, TheSystemsDescriptionAndItsNumber) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"errno", io_error_text(ENOENT), "No such file or directory (os error 2)"},
      {"generic category", io_error_text(std::make_error_code(std::errc::file_exists)), "File exists (os error 17)"},
      {"system category", io_error_text(std::error_code(ELOOP, std::system_category())),
       "Too many levels of symbolic links (os error 40)"},
      {"another category", io_error_text(std::make_error_code(std::future_errc::broken_promise)),
       std::make_error_code(std::future_errc::broken_promise).message()},
  };
  // The case name is streamed after the check, so a failing row names itself in the output.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

}  // namespace
}  // namespace marrowby
