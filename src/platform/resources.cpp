#include "platform/resources.h"

#include <cstdlib>
#include <string>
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

Result<fs::path> resource_dir() {
  const char* override_dir = std::getenv(std::string(kResourceDirEnv).c_str());
  if (override_dir != nullptr && *override_dir != '\0') return fs::path(override_dir);

  auto exe = current_executable_path();
  if (!exe) return fail(exe.error());
  fs::path exe_dir = exe->parent_path();

  std::error_code ec;
  fs::path beside = exe_dir / "resources";
  if (fs::is_directory(beside, ec)) return beside;

  fs::path installed = exe_dir.parent_path() / "share" / "marrowby-desktop";
  if (fs::is_directory(installed, ec)) return installed;

  return fail("No resource folder found: neither " + beside.string() + " nor " + installed.string() +
              " exists and " + std::string(kResourceDirEnv) + " is not set");
}

}  // namespace marrowby::platform
