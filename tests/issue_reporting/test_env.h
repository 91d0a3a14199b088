#pragma once
// A fixture that gives each test its own data root: XDG_DATA_HOME and HOME
// point into a fresh temporary folder, and the issue-tracker variables are
// cleared so no test ever reaches the compiled-in address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/app_config.h"

namespace marrowby::testing_env {

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The configuration of the test's data root, as load_app_config answers it.
  config::AppConfig config() const;
  std::filesystem::path data_root() const { return root_ / "xdg" / "marrowby-desktop"; }
  std::filesystem::path root() const { return root_; }

 private:
  std::filesystem::path root_;
};

void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// The lines of a text split at line feeds; a final line feed ends the last
// line and adds none.
std::vector<std::string> lines_of(const std::string& bytes);

}  // namespace marrowby::testing_env
