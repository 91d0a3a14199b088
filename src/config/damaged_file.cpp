#include "config/damaged_file.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "support/io.h"
#include "support/text.h"
#include "support/time.h"

namespace marrowby::config {

namespace fs = std::filesystem;

Result<fs::path> keep_damaged_copy(const fs::path& file, std::string_view bytes) {
  const std::string stem = file.filename().string() + ".corrupt-" + std::to_string(system_unix_seconds());
  for (int n = 0; n < 100; ++n) {
    fs::path copy = file.parent_path() / (n == 0 ? stem : stem + "-" + std::to_string(n));
    std::error_code ec;
    auto type = fs::symlink_status(copy, ec).type();
    if (type != fs::file_type::not_found) {
      if (ec) return fail(io_error_text(ec));
      continue;  // taken, by an earlier copy or anything else
    }
    if (auto st = write_file(copy, bytes); !st) return fail(st.error());
    std::fprintf(stderr, "[config] kept the unreadable %s as %s before replacing it\n",
                 to_utf8_lossy(file.filename().string()).c_str(), to_utf8_lossy(copy.string()).c_str());
    return copy;
  }
  return fail("no free name for a copy of " + to_utf8_lossy(file.string()));
}

}  // namespace marrowby::config
