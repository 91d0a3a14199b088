#include "config/app_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config_test_env.h"

namespace marrowby::config {
namespace {

using testing_env::TempHomeTest;
namespace fs = std::filesystem;

std::string full_file(const std::string& home, const std::string& first_run = "1700000000",
                      const std::string& extra = "") {
  return "{\n"
         "  \"reelhall_home\": \"" + home + "\",\n"
         "  \"analysis_port\": 9001,\n"
         "  \"control_plane_port\": 9002,\n"
         "  \"web_port\": 9003,\n"
         "  \"analysis_host\": \"127.0.0.2\",\n"
         "  \"control_plane_host\": \"127.0.0.3\",\n"
         "  \"web_host\": \"127.0.0.4\",\n"
         "  \"first_run_complete\": true,\n"
         "  \"issue_reporting_opt_in\": true,\n"
         "  \"issue_reporting_prompt_shown\": true,\n"
         "  \"first_run_unix_seconds\": " + first_run + ",\n"
         "  \"startup_recovery\": {\n"
         "    \"pending_shell_update_version\": \"0.3.0\",\n"
         "    \"last_auto_attempted_shell_update_version\": null,\n"
         "    \"last_auto_attempted_payload_version\": \"1.4.0\"\n"
         "  }" + extra + "\n"
         "}";
}

void expect_defaults(const AppConfig& c, const fs::path& root) {
  EXPECT_EQ(c.reelhall_home, root);
  EXPECT_EQ(c.analysis_port, 8781);
  EXPECT_EQ(c.control_plane_port, 8782);
  EXPECT_EQ(c.web_port, 3001);
  EXPECT_EQ(c.analysis_host, "127.0.0.1");
  EXPECT_EQ(c.control_plane_host, "127.0.0.1");
  EXPECT_EQ(c.web_host, "127.0.0.1");
  EXPECT_FALSE(c.first_run_complete);
  EXPECT_FALSE(c.issue_reporting_opt_in);
  EXPECT_FALSE(c.issue_reporting_prompt_shown);
  EXPECT_TRUE(c.first_run_unix_seconds.has_value());
  EXPECT_EQ(c.startup_recovery, StartupRecoveryState{});
}

class AppConfigTest : public TempHomeTest {};

TEST_F(AppConfigTest, DataRootFollowsXdgThenHomeThenRelativeFallback) {
  EXPECT_EQ(resolve_data_root(), data_home_ / "marrowby-desktop");

  env_.unset("XDG_DATA_HOME");
  EXPECT_EQ(resolve_data_root(), home_ / ".local/share/marrowby-desktop");

  env_.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(resolve_data_root(), home_ / ".local/share/marrowby-desktop");

  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  EXPECT_EQ(resolve_data_root(), fs::path(".marrowby-desktop"));
  EXPECT_FALSE(fs::exists(data_home_));  // nothing is created
}

TEST_F(AppConfigTest, MissingFileIsCreatedWithDefaults) {
  std::uint64_t before = unix_now_seconds();
  auto loaded = load_app_config(data_root());
  std::uint64_t after = unix_now_seconds();
  ASSERT_TRUE(loaded) << loaded.error();
  expect_defaults(*loaded, data_root());
  ASSERT_TRUE(loaded->first_run_unix_seconds);
  std::uint64_t t = *loaded->first_run_unix_seconds;
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  const std::string expected = "{\n"
                               "  \"reelhall_home\": \"" + data_root().string() + "\",\n"
                               "  \"analysis_port\": 8781,\n"
                               "  \"control_plane_port\": 8782,\n"
                               "  \"web_port\": 3001,\n"
                               "  \"analysis_host\": \"127.0.0.1\",\n"
                               "  \"control_plane_host\": \"127.0.0.1\",\n"
                               "  \"web_host\": \"127.0.0.1\",\n"
                               "  \"first_run_complete\": false,\n"
                               "  \"issue_reporting_opt_in\": false,\n"
                               "  \"issue_reporting_prompt_shown\": false,\n"
                               "  \"first_run_unix_seconds\": " + std::to_string(t) + ",\n"
                               "  \"startup_recovery\": {\n"
                               "    \"pending_shell_update_version\": null,\n"
                               "    \"last_auto_attempted_shell_update_version\": null,\n"
                               "    \"last_auto_attempted_payload_version\": null\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(read(app_config_path(data_root())), expected);
  EXPECT_FALSE(fs::exists(data_root() / "desktop-config.json.tmp"));

  auto again = load_app_config(data_root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

TEST_F(AppConfigTest, StoredFileIsReadFieldByField) {
  write(app_config_path(data_root()), full_file("/somewhere/else"));
  auto c = load_app_config(data_root());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->reelhall_home, data_root());  // whatever the file said
  EXPECT_EQ(c->analysis_port, 9001);
  EXPECT_EQ(c->control_plane_port, 9002);
  EXPECT_EQ(c->web_port, 9003);
  EXPECT_EQ(c->analysis_host, "127.0.0.2");
  EXPECT_EQ(c->control_plane_host, "127.0.0.3");
  EXPECT_EQ(c->web_host, "127.0.0.4");
  EXPECT_TRUE(c->first_run_complete);
  EXPECT_TRUE(c->issue_reporting_opt_in);
  EXPECT_TRUE(c->issue_reporting_prompt_shown);
  EXPECT_EQ(c->first_run_unix_seconds, 1700000000u);
  EXPECT_EQ(c->startup_recovery.pending_shell_update_version, "0.3.0");
  EXPECT_EQ(c->startup_recovery.last_auto_attempted_shell_update_version, std::nullopt);
  EXPECT_EQ(c->startup_recovery.last_auto_attempted_payload_version, "1.4.0");
}

// Files that break a read rule read as the defaults and stay on disk as they were.
TEST_F(AppConfigTest, UnparsableFilesReadAsDefaultsAndAreNotRewritten) {
  const std::string home = "/x";
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = full_file(home);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string recovery_null = [&] {
    std::string full = full_file(home);
    return full.substr(0, full.find("\"startup_recovery\": {")) + "\"startup_recovery\": null\n}";
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"white space only", " \n\t"},
      {"empty array", "[]"},
      {"null", "null"},
      {"text after the object", full_file(home) + " x"},
      {"second object", full_file(home) + "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + full_file(home)},
      {"missing web_host", replace("  \"web_host\": \"127.0.0.4\",\n", "")},
      {"missing reelhall_home", replace("  \"reelhall_home\": \"/x\",\n", "")},
      {"missing first_run_complete", replace("  \"first_run_complete\": true,\n", "")},
      {"port 70000", replace("\"analysis_port\": 9001", "\"analysis_port\": 70000")},
      {"port -1", replace("\"analysis_port\": 9001", "\"analysis_port\": -1")},
      {"port with fraction", replace("\"analysis_port\": 9001", "\"analysis_port\": 8781.5")},
      {"port 9001.0", replace("\"analysis_port\": 9001", "\"analysis_port\": 9001.0")},
      {"port with exponent", replace("\"web_port\": 9003", "\"web_port\": 3e3")},
      {"port as string", replace("\"web_port\": 9003", "\"web_port\": \"9003\"")},
      {"host as number", replace("\"web_host\": \"127.0.0.4\"", "\"web_host\": 1")},
      {"boolean as number", replace("\"first_run_complete\": true", "\"first_run_complete\": 1")},
      {"consent as string", replace("\"issue_reporting_opt_in\": true", "\"issue_reporting_opt_in\": \"true\"")},
      {"first run time negative", replace("1700000000", "-1")},
      {"first run time fraction", replace("1700000000", "1.5")},
      {"first run time beyond 64 bits", replace("1700000000", "18446744073709551616")},
      {"startup_recovery null", recovery_null},
      {"recovery marker as number", replace("\"pending_shell_update_version\": \"0.3.0\"",
                                            "\"pending_shell_update_version\": 3")},
      {"duplicate top-level key", replace("  \"web_port\": 9003,\n", "  \"web_port\": 9003,\n  \"web_port\": 9003,\n")},
      {"duplicate recovery key", replace("    \"last_auto_attempted_shell_update_version\": null,\n",
                                         "    \"last_auto_attempted_shell_update_version\": null,\n"
                                         "    \"last_auto_attempted_shell_update_version\": null,\n")},
      {"comment", "// note\n" + full_file(home)},
  };
  for (const auto& [name, text] : cases) {
    write(app_config_path(data_root()), text);
    auto c = load_app_config(data_root());
    ASSERT_TRUE(c) << name << ": " << c.error();
    expect_defaults(*c, data_root());
    EXPECT_EQ(read(app_config_path(data_root())), text) << name;
  }
}

TEST_F(AppConfigTest, LenientPartsOfTheReadRules) {
  auto minimal = [](const std::string& tail) {
    return "{\"reelhall_home\":\"/x\",\"analysis_port\":0,\"control_plane_port\":65535,\"web_port\":1,"
           "\"analysis_host\":\"a\",\"control_plane_host\":\"b\",\"web_host\":\"c\",\"first_run_complete\":false" +
           tail + "}";
  };
  // Optional keys missing; port bounds; surrounding white space; unknown keys anywhere.
  write(app_config_path(data_root()), "\r\n\t " + minimal("") + " \n");
  auto c = load_app_config(data_root());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->analysis_port, 0);
  EXPECT_EQ(c->control_plane_port, 65535);
  EXPECT_FALSE(c->issue_reporting_opt_in);
  EXPECT_EQ(c->startup_recovery, StartupRecoveryState{});

  write(app_config_path(data_root()),
        minimal(",\"extra\":{\"deep\":[1,2]},\"startup_recovery\":{\"other\":5,"
                "\"last_auto_attempted_shell_update_version\":\"0.2.8\"}"));
  c = load_app_config(data_root());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->web_port, 1);
  EXPECT_EQ(c->startup_recovery.last_auto_attempted_shell_update_version, "0.2.8");
  ASSERT_TRUE(save_app_config(*c));
  std::string saved = read(app_config_path(data_root()));
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("other"), std::string::npos);
}

TEST_F(AppConfigTest, NullFirstRunTimeIsFilledButNotSaved) {
  std::string text = full_file("/x", "null");
  write(app_config_path(data_root()), text);
  std::uint64_t before = unix_now_seconds();
  auto c = load_app_config(data_root());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->first_run_unix_seconds);
  EXPECT_GE(*c->first_run_unix_seconds, before);
  EXPECT_EQ(read(app_config_path(data_root())), text);
}

TEST_F(AppConfigTest, TextThatIsNotUtf8IsAnErrorAndTheFileStays) {
  for (std::string bytes : {std::string("{\"web_host\": \"caf\xE9\"}"), std::string("\xFF\xFE{\0\"\0", 6)}) {
    write(app_config_path(data_root()), bytes);
    auto c = load_app_config(data_root());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read(app_config_path(data_root())), bytes);
  }
}

TEST_F(AppConfigTest, UnreadableFileIsAnErrorAndNothingIsWritten) {
  fs::create_directories(app_config_path(data_root()));  // a folder where the file should be
  auto c = load_app_config(data_root());
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
  EXPECT_TRUE(fs::is_directory(app_config_path(data_root())));
}

TEST_F(AppConfigTest, DataRootThatCannotBeCreatedFailsTheLoad) {
  write(root_ / "plain-file", "x");
  auto c = load_app_config(root_ / "plain-file" / "marrowby-desktop");
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
}

TEST_F(AppConfigTest, SaveWritesRawUtf8AndEscapesAsJsonRequires) {
  AppConfig c = default_app_config();
  c.reelhall_home = data_root() / "Mus\xC3\xAFk \"q\" \\ dir";
  c.web_host = "h\xC3\xB6st\t";
  c.first_run_unix_seconds.reset();
  ASSERT_TRUE(save_app_config(c));
  std::string text = read(app_config_path(c.reelhall_home));
  EXPECT_NE(text.find("Mus\xC3\xAFk \\\"q\\\" \\\\ dir"), std::string::npos) << text;
  EXPECT_NE(text.find("\"web_host\": \"h\xC3\xB6st\\t\""), std::string::npos);
  EXPECT_NE(text.find("\"first_run_unix_seconds\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(app_config_path(c.reelhall_home).string() + ".tmp"));

  auto back = load_app_config(c.reelhall_home);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->web_host, c.web_host);
}

TEST_F(AppConfigTest, SaveFailuresAreReported) {
  AppConfig c = default_app_config();
  write(root_ / "plain-file", "x");
  c.reelhall_home = root_ / "plain-file" / "sub";
  EXPECT_FALSE(save_app_config(c));

  c.reelhall_home = root_ / "bad\xFFname";
  auto st = save_app_config(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("invalid data")) << st.error();
  EXPECT_FALSE(fs::exists(c.reelhall_home));
}

TEST_F(AppConfigTest, ModifySavesOnlyWhenTheChangeSaysSo) {
  ASSERT_TRUE(load_app_config(data_root()));
  std::string before = read(app_config_path(data_root()));

  auto unchanged = modify_app_config(data_root(), [](AppConfig& c) {
    c.web_port = 1234;  // edited but not confirmed
    return false;
  });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(read(app_config_path(data_root())), before);

  auto changed = modify_app_config(data_root(), [](AppConfig& c) {
    c.issue_reporting_opt_in = true;
    return true;
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->issue_reporting_opt_in);
  EXPECT_TRUE(load_app_config(data_root())->issue_reporting_opt_in);
}

TEST_F(AppConfigTest, ModifyReportsTheLoadErrorWithoutCallingTheChange) {
  write(app_config_path(data_root()), "\xC3(");
  bool called = false;
  auto r = modify_app_config(data_root(), [&](AppConfig&) { return called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(called);
}

// Concurrent read-modify-writes neither lose an update nor let a reader see a
// half-written file (which would read as the defaults).
TEST_F(AppConfigTest, ConcurrentModificationsAreSerialised) {
  ASSERT_TRUE(modify_app_config(data_root(), [](AppConfig& c) {
    c.analysis_port = 0;
    c.issue_reporting_opt_in = true;
    return true;
  }));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto c = load_app_config(data_root());
      if (!c || !c->issue_reporting_opt_in || c->analysis_port > kThreads * kRounds) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = modify_app_config(data_root(), [](AppConfig& c) {
          ++c.analysis_port;
          return true;
        });
        if (!r) ++torn;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto final_config = load_app_config(data_root());
  ASSERT_TRUE(final_config);
  EXPECT_EQ(final_config->analysis_port, kThreads * kRounds);
  EXPECT_TRUE(final_config->issue_reporting_opt_in);
}

TEST(VersionMarker, StoresTrimmedChangedVersionsOnly) {
  std::optional<std::string> marker;
  EXPECT_TRUE(set_version_marker(marker, "  0.3.0 \n"));
  EXPECT_EQ(marker, "0.3.0");
  EXPECT_FALSE(set_version_marker(marker, "0.3.0"));
  EXPECT_FALSE(set_version_marker(marker, " \t\xE3\x80\x80 "));  // blanks only, ideographic space included
  EXPECT_EQ(marker, "0.3.0");
  EXPECT_FALSE(set_version_marker(marker, ""));
  EXPECT_TRUE(set_version_marker(marker, "\xC2\xA0" "0.3.1"));  // no-break space is white space
  EXPECT_EQ(marker, "0.3.1");
}

TEST(VersionAtMost, Table) {
  struct Case {
    std::string version;
    std::string limit;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"0.2.9", "0.2.9", true},
      {"0.2.8", "0.2.9", true},
      {"0.2.9-rc.1", "0.2.9", true},
      {"0.2.10", "0.2.9", false},
      {"0.3.0", "0.2.9", false},
      {"0.2.9+1", "0.2.9", false},
      {"v0.2.8", "0.2.9", false},
      {" 0.2.8", "0.2.9", false},
      {"", "0.2.9", false},
      {"0.2.9+1", "0.2.9+1", true},
      {"0.2.9+1", "0.2.9+2", true},
      {"0.2.9", "0.2.9-rc.1", false},
      // Limit that is not a version: equal canonical text only.
      {"0.2.9", "v0.2.9", false},
      {"0.2.9", "latest", false},
      // Version that is not a version: byte equality only.
      {"v0.2.9", "v0.2.9", true},
      {"nightly", "nightly", true},
      {"", "", true},
      {"nightly", "0.2.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_at_most(c.version, c.limit), c.expected) << '"' << c.version << "\" <= \"" << c.limit << '"';
  }
}

}  // namespace
}  // namespace marrowby::config
