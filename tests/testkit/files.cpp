/*
 * Gives tests their own file access by building a fresh PosixEnv for each call, so no FakeEnv
 * failure rule can reach the test's set-up, and snapshots a folder tree for before-and-after
 * comparison.
 */
#include "testkit/files.h"

#include "platform/env.h"

namespace marrowby::testkit {

Result<std::string> read_file(const std::filesystem::path& path) { return platform::PosixEnv().read_file(path); }

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  return platform::PosixEnv().write_file(path, bytes);
}

Status create_folders(const std::filesystem::path& path) { return platform::PosixEnv().create_folders(path); }

std::map<std::string, std::string> folder_tree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  // One error_code serves the whole walk, so a folder that cannot be opened leaves the map empty
  // and a failed step ends the walk with what was gathered so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(folder).string();
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      out[name] = "link:" + fs::read_symlink(path, ec).string();
    } else if (fs::is_directory(status)) {
      out[name] = "folder";
    } else if (fs::is_regular_file(status)) {
      // A regular file that cannot be read is still listed, with "<unreadable>" as its content.
      out[name] = "file:" + read_file(path).value_or("<unreadable>");
    } else {
      out[name] = "other";
    }
  }
  return out;
}

}  // namespace marrowby::testkit
