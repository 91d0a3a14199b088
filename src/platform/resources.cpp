/*
 * Finds the running executable's path by reading the /proc/self/exe link and turns a read error
 * into an error text.
 */
#include "platform/resources.h"

#include <system_error>

#include "support/io.h"

namespace marrowby::platform {

namespace fs = std::filesystem;

Result<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to locate the running executable: " + io_error_text(ec));
  return exe;
}

}  // namespace marrowby::platform
