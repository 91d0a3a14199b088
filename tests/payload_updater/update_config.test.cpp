#include "payload_updater/update_config.h"

#include <gtest/gtest.h>

#include "payload_updater/archive_builder.h"
#include "testkit/fake_env.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

// The variables of a case: a value sets the variable, nothing leaves it unset.
testkit::FakeEnv env_with(std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> vars) {
  platform::Environment given;
  for (const auto& [name, value] : vars) {
    if (value) given.emplace_back(std::string(name), *value);
  }
  return testkit::FakeEnv(std::move(given));
}

struct EnvCase {
  const char* name;
  std::optional<std::string> url;
  std::optional<std::string> base;
  std::optional<ManifestLocation> expected;
};

class ResolveManifestUrl : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ResolveManifestUrl, FromTheEnvironment) {
  auto env = env_with({{kManifestUrlEnv, GetParam().url}, {kManifestBaseUrlEnv, GetParam().base}});
  EXPECT_EQ(resolve_manifest_url(env), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveManifestUrl,
    ::testing::Values(EnvCase{"FullAddressTrimmed", "  https://h/m.json ", "https://ignored",
                              ManifestLocation{"https://h/m.json", "MARROWBY_RUNTIME_UPDATE_MANIFEST_URL",
                                               std::nullopt}},
                      EnvCase{"BlankFullAddressFallsToBase", "   ", "https://h/base//",
                              ManifestLocation{"https://h/base/linux-x64/payload-manifest.json",
                                               "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL", "https://h/base//"}},
                      EnvCase{"BlankBaseDisables", std::nullopt, "  ", std::nullopt},
                      EnvCase{"SlashesOnlyBaseDisables", std::nullopt, "///", std::nullopt},
                      EnvCase{"NotUtf8FullAddressIsUnset", std::string("https://h/\xff"), "https://b",
                              ManifestLocation{"https://b/linux-x64/payload-manifest.json",
                                               "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL", "https://b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveManifestUrlDefault, CompiledBaseStillNamesTheBaseVariable) {
  testkit::FakeEnv env;
  auto loc = resolve_manifest_url(env);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->source, "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL");
  EXPECT_EQ(loc->base_url, std::string(default_manifest_base_url()));
  EXPECT_TRUE(loc->manifest_url.ends_with("/linux-x64/payload-manifest.json"));
}

TEST(RuntimeUpdateConfig, KeepVersionsAndKey) {
  const std::pair<std::optional<std::string>, std::uint64_t> keeps[] = {
      {"3", 3}, {"+3", 3}, {"0", 1}, {"-1", 1}, {" 3", 1}, {"99999999999999999999", 1}, {"\xff", 1}, {std::nullopt, 1}};
  for (const auto& [value, expected] : keeps) {
    auto env = env_with({{kManifestUrlEnv, "https://h/m.json"}, {kKeepVersionsEnv, value}});
    EXPECT_EQ(runtime_update_config(env)->keep_versions, expected) << value.value_or("<unset>");
  }
  auto env = env_with({{kManifestUrlEnv, "https://h/m.json"}, {kPublicKeyEnv, ""}});
  EXPECT_EQ(runtime_update_config(env)->public_key, "");
  env.set_var(std::string(kPublicKeyEnv), "\xff");  // not UTF-8: the compiled-in key
  EXPECT_EQ(runtime_update_config(env)->public_key, default_manifest_public_key());
  env.set_var(std::string(kManifestBaseUrlEnv), " ");
  env.unset_var(std::string(kManifestUrlEnv));
  EXPECT_FALSE(runtime_update_config(env).has_value());
}

TEST(HasBootableLocalRuntime, ActiveFolderOrTheRuntimeFolderItself) {
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  config::AppConfig config;
  config.reelhall_home = scratch.data_root();
  fs::path runtime = scratch.data_root() / "runtime";
  auto make_bootable = [](const fs::path& dir) {
    marrowby::testing::write_bytes(dir / "workspace/package.json", "{}");
    marrowby::testing::write_bytes(dir / "workspace/.venv/bin/python", "");
  };
  EXPECT_FALSE(has_bootable_local_runtime(env, config));

  make_bootable(runtime);  // laid out directly in the runtime folder, no pointer
  EXPECT_TRUE(has_bootable_local_runtime(env, config));

  fs::create_directories(runtime / "payloads/1.0.0");  // active but not bootable: the runtime folder still counts
  marrowby::testing::write_bytes(runtime / "active-payload-version", "1.0.0\n");
  EXPECT_TRUE(has_bootable_local_runtime(env, config));

  fs::remove_all(runtime / "workspace");
  EXPECT_FALSE(has_bootable_local_runtime(env, config));
  make_bootable(runtime / "payloads/1.0.0");
  EXPECT_TRUE(has_bootable_local_runtime(env, config));
}

}  // namespace
}  // namespace marrowby::payload_updater
