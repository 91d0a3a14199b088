#include "testkit/files.h"

#include "platform/env.h"

namespace marrowby::testkit {

Result<std::string> read_file(const std::filesystem::path& path) { return platform::PosixEnv().read_file(path); }

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  return platform::PosixEnv().write_file(path, bytes);
}

Status create_folders(const std::filesystem::path& path) { return platform::PosixEnv().create_folders(path); }

}  // namespace marrowby::testkit
