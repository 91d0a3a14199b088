/*
 * Tests apply_environment_override, which takes the compiled Settings and replaces the endpoint
 * template and the public key with the values of the kEndpointEnv and kPublicKeyEnv variables when
 * those are set and not blank. The current version is never touched. override_notice describes
 * which values came from the environment, or gives nullopt when none did. announce_override writes
 * that notice to standard error at most once per process.
 */
#include "shell_update/settings_override.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_env.h"

namespace marrowby::shell_update {
namespace {

TEST(SettingsOverride, TheEnvironmentReplacesWhatItSetsAndSaysSoOnce) {
  // Settings fields in order: endpoint template, public key, current version.
  const Settings compiled{"https://updates.example/{{target}}-{{arch}}.json", "COMPILEDKEY", "0.2.9"};
  struct Case {
    std::string name;
    std::optional<std::string> endpoint;
    std::optional<std::string> key;
    std::string want_endpoint;
    std::string want_key;
    std::optional<std::string> notice;
  };
  // Whitespace-only or empty values count as unset, and set values are trimmed. The notice names
  // only the variables actually used, endpoint before key.
  const std::vector<Case> cases = {
      {"neither set", std::nullopt, std::nullopt, compiled.endpoint_template, compiled.pubkey, std::nullopt},
      {"both blank", " \t", "", compiled.endpoint_template, compiled.pubkey, std::nullopt},
      {"both", "http://127.0.0.1:4000/u/{{target}}.json", "RW50ZXN0", "http://127.0.0.1:4000/u/{{target}}.json",
       "RW50ZXN0",
       "[updater] Using MARROWBY_SHELL_UPDATE_ENDPOINT=\"http://127.0.0.1:4000/u/{{target}}.json\", "
       "MARROWBY_SHELL_UPDATE_PUBLIC_KEY=\"RW50ZXN0\" from the environment instead of the build settings"},
      {"the key alone, trimmed", std::nullopt, "  RW50ZXN0\n", compiled.endpoint_template, "RW50ZXN0",
       "[updater] Using MARROWBY_SHELL_UPDATE_PUBLIC_KEY=\"RW50ZXN0\" from the environment instead of the build "
       "settings"},
      {"the endpoint alone", "http://localhost:1/x.json", std::nullopt, "http://localhost:1/x.json", compiled.pubkey,
       "[updater] Using MARROWBY_SHELL_UPDATE_ENDPOINT=\"http://localhost:1/x.json\" from the environment instead "
       "of the build settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeEnv per case, so one case's variables do not reach the next.
    testkit::FakeEnv env;
    if (c.endpoint) env.set_var(std::string(kEndpointEnv), *c.endpoint);
    if (c.key) env.set_var(std::string(kPublicKeyEnv), *c.key);
    Settings s = apply_environment_override(compiled, env);
    EXPECT_EQ(s.endpoint_template, c.want_endpoint);
    EXPECT_EQ(s.pubkey, c.want_key);
    EXPECT_EQ(s.current_version, compiled.current_version);
    EXPECT_EQ(override_notice(env), c.notice);
  }
}

TEST(SettingsOverride, TheNoticeIsWrittenOnceAProcess) {
  testkit::FakeEnv env;
  env.set_var(std::string(kEndpointEnv), "http://127.0.0.1:9/once.json");
  ::testing::internal::CaptureStderr();
  announce_override(env);
  // The second call must write nothing: the capture holds exactly one notice and its newline.
  announce_override(env);
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, *override_notice(env) + "\n");
}

}  // namespace
}  // namespace marrowby::shell_update
