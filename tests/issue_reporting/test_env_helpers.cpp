#include "test_env.h"

#include <cstdlib>
#include <random>

namespace marrowby::testing_env {

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { ::unsetenv(name); }

void DataRootTest::SetUp() {
  std::random_device rd;
  root_ = std::filesystem::temp_directory_path() /
          ("marrowby-issues-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(root_ / "xdg");
  std::filesystem::create_directories(root_ / "home");
  set_env("XDG_DATA_HOME", (root_ / "xdg").string());
  set_env("HOME", (root_ / "home").string());
  unset_env("MARROWBY_SENTRY_DSN");
  unset_env("MARROWBY_SENTRY_ENVIRONMENT");
  ASSERT_EQ(config::resolve_data_root(), data_root());
}

void DataRootTest::TearDown() {
  unset_env("MARROWBY_SENTRY_DSN");
  unset_env("MARROWBY_SENTRY_ENVIRONMENT");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

config::AppConfig DataRootTest::config() const {
  auto c = config::load_app_config(data_root());
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(config::AppConfig{});
}

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto lf = bytes.find('\n', pos);
    if (lf == std::string::npos) lf = bytes.size();
    out.push_back(bytes.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

}  // namespace marrowby::testing_env
