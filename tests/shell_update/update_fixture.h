#pragma once
// A versions root with 0.2.9 installed and current, a release server stand-in
// on loopback, a minisign key made by the real tool, and release archives
// built in memory, for the self-update's install tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "payload_updater/archive_builder.h"
#include "platform/env.h"
#include "shell_update/updater.h"
#include "signing/signature.h"
#include "testkit/fake_env.h"
#include "testkit/minisign_tool.h"
#include "testkit/release_server.h"

namespace marrowby::shell_update::testing {

namespace fs = std::filesystem;
using marrowby::testing::TarEntry;

// A version's launcher: prints its version, so a test can run what `current`
// names and see which version starts.
inline std::string launcher(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// The entries of a release archive of `version`: the executable and a share
// folder, as the release archive lays a version folder out.
inline std::vector<TarEntry> release_entries(const std::string& version) {
  return {TarEntry::dir("bin"), TarEntry::file("bin/marrowby-desktop", launcher(version), 0755), TarEntry::dir("share"),
          TarEntry::dir("share/marrowby-desktop"),
          TarEntry::file("share/marrowby-desktop/payload.tar.gz", marrowby::testing::random_bytes(150'000, 7))};
}

inline std::string archive_of(const std::vector<TarEntry>& entries) {
  return marrowby::testing::gzip_bytes(marrowby::testing::tar_bytes(entries));
}

// Runs `program` (no arguments) and answers its standard output.
std::string run_program(const fs::path& program);

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new testkit::MinisignKey(testkit::MinisignKey::generate()); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static testkit::MinisignKey* key_;

  void SetUp() override;
  void TearDown() override;

  // A release of `version` with `archive` as its bytes, signed by `key` over
  // `signed_bytes` (the archive itself when empty).
  testkit::Release release(const std::string& version, const std::string& archive,
                           const testkit::MinisignKey* key = nullptr, const std::string& signed_bytes = {},
                           testkit::MinisignForm form = testkit::MinisignForm::kPrehashed) const;
  // What the updater reads from the server's document for `r`.
  Release as_found(const testkit::Release& r) const;

  Settings settings() const { return Settings{server.endpoint_template(), key_->public_key_base64(), "0.2.9"}; }
  InstallPlace place() const { return InstallPlace{versions, {}}; }

  std::optional<std::string> current() { return platform::current_version(*env, versions); }
  // Entries of the versions root, sorted.
  std::vector<std::string> entries() const;
  // Files left in the temporary folder.
  std::vector<std::string> temp_files() const;

  fs::path root;
  fs::path versions;
  fs::path temp;
  std::shared_ptr<testkit::FakeEnv> env;
  testkit::ReleaseServer server;
};

}  // namespace marrowby::shell_update::testing
