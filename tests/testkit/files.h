#pragma once
// A test's own reading and writing of the files it prepares and inspects,
// beside whatever Env the code under test is handed: straight through the
// system's door (a PosixEnv), so that no failure injected into a test's
// FakeEnv strikes the test's own set-up. Errors are the door's texts.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::testkit {

// The whole content of a regular file.
Result<std::string> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes; never through a link.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// The folder and its missing parents.
Status create_folders(const std::filesystem::path& path);

// Everything below `folder`, links not followed: each entry's path relative
// to it mapped to "file:" and the file's content, "folder", "link:" and the
// link's target, or "other". Empty when the folder cannot be listed. For
// tests that check a folder outside the data root is left exactly as it was.
std::map<std::string, std::string> folder_tree(const std::filesystem::path& folder);

}  // namespace marrowby::testkit
