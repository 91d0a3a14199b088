#include "config/damaged_file.h"

#include <cstdio>
#include <string>

#include "config/app_config.h"
#include "support/text.h"

namespace marrowby::config {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<prefix><seconds>" or "<prefix><seconds>-<n>": only the names this file
// gives its copies, so that a user's own "….corrupt-backup" is neither
// counted nor compared.
bool is_copy_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

// Whether the regular file at `path` holds exactly `bytes`. Read in pieces:
// the copies may be as large as the file, and `bytes` is in memory already.
bool holds(platform::Env& env, const fs::path& path, std::string_view bytes) {
  auto in = env.open_for_reading(path, /*follow_link=*/false);
  if (!in) return false;
  std::string buffer(std::size_t{64} * 1024, '\0');
  std::size_t offset = 0;
  for (;;) {
    auto n = (*in)->read(buffer.data(), buffer.size());
    if (!n) return false;
    if (*n == 0) return offset == bytes.size();
    if (*n > bytes.size() - offset || bytes.substr(offset, *n) != std::string_view(buffer.data(), *n)) return false;
    offset += *n;
  }
}

}  // namespace

Result<fs::path> keep_damaged_copy(platform::Env& env, const fs::path& file, std::string_view bytes) {
  const fs::path folder = file.parent_path();
  const std::string prefix = file.filename().string() + ".corrupt-";
  // A folder that cannot be listed cannot be judged: the copy is attempted as
  // ever, and fails there if the folder is unusable.
  if (auto entries = env.list_folder_info(folder.empty() ? fs::path(".") : folder)) {
    std::size_t copies = 0;
    for (const auto& entry : *entries) {
      if (entry.info.type != platform::FileType::kFile || !is_copy_name(entry.name, prefix)) continue;
      ++copies;
      if (entry.info.size == bytes.size() && holds(env, folder / entry.name, bytes)) return folder / entry.name;
    }
    if (copies >= kDamagedCopiesKept) {
      return fail(std::to_string(copies) + " copies of it are kept already (" + to_utf8_lossy(prefix) +
                  "*); remove those no longer needed");
    }
  }
  const std::string stem = prefix + std::to_string(unix_seconds(env.wall_now()));
  for (int n = 0; n < 100; ++n) {
    fs::path copy = folder / (n == 0 ? stem : stem + "-" + std::to_string(n));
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
