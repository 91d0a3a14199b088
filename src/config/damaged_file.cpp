#include "config/damaged_file.h"

#include <cstdio>
#include <string>

#include "config/app_config.h"
#include "support/text.h"

namespace marrowby::config {

namespace fs = std::filesystem;

Result<fs::path> keep_damaged_copy(platform::Env& env, const fs::path& file, std::string_view bytes) {
  const std::string stem = file.filename().string() + ".corrupt-" + std::to_string(unix_seconds(env.wall_now()));
  for (int n = 0; n < 100; ++n) {
    fs::path copy = file.parent_path() / (n == 0 ? stem : stem + "-" + std::to_string(n));
    // Created exclusively: a name taken by an earlier copy, or by anything
    // else (a planted link included), is skipped, never written through.
    auto out = env.open_for_writing(copy, platform::WriteMode::kCreateNew);
    if (!out) {
      auto there = env.file_info(copy);
      if (there && there->type != platform::FileType::kNone) continue;
      return fail(out.error());
    }
    Status written = (*out)->append(bytes);
    if (written) written = (*out)->close();
    if (!written) {
      (void)env.remove(copy);
      return fail(written.error());
    }
    std::fprintf(stderr, "[config] kept the unreadable %s as %s before replacing it\n",
                 to_utf8_lossy(file.filename().string()).c_str(), to_utf8_lossy(copy.string()).c_str());
    return copy;
  }
  return fail("no free name for a copy of " + to_utf8_lossy(file.string()));
}

}  // namespace marrowby::config
