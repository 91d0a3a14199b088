// desktop-config.json through the configuration store, on a door of the
// test's own.
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config_fixture.h"
#include "testkit/files.h"

namespace marrowby::config {

using testkit::read_file;

namespace {

using testing::kFakeNow;
namespace fs = std::filesystem;

// full_file builds a desktop-config.json text in which every defined key has a value other than
// its default, so a test can tell a field read from the file apart from a default. home goes into
// a JSON string without escaping, so it must need none. first_run goes in as a bare token, either
// a number or null. extra goes right after the closing brace of startup_recovery, so it must begin
// with a comma to add top-level keys.
std::string full_file(const std::string& home, const std::string& first_run = "1700000000",
                      const std::string& extra = "") {
  return "{\n"
         "  \"reelhall_home\": \"" +
         home +
         "\",\n"
         "  \"analysis_port\": 9001,\n"
         "  \"control_plane_port\": 9002,\n"
         "  \"web_port\": 9003,\n"
         "  \"analysis_host\": \"127.0.0.2\",\n"
         "  \"control_plane_host\": \"127.0.0.3\",\n"
         "  \"web_host\": \"127.0.0.4\",\n"
         "  \"first_run_complete\": true,\n"
         "  \"issue_reporting_opt_in\": true,\n"
         "  \"issue_reporting_prompt_shown\": true,\n"
         "  \"first_run_unix_seconds\": " +
         first_run +
         ",\n"
         "  \"startup_recovery\": {\n"
         "    \"pending_shell_update_version\": \"0.3.0\",\n"
         "    \"last_auto_attempted_shell_update_version\": null,\n"
         "    \"last_auto_attempted_payload_version\": \"1.4.0\"\n"
         "  }" +
         extra +
         "\n"
         "}";
}

// expect_defaults compares each field with its default. first_run_unix_seconds is only required to
// be present, because its value comes from the door's clock at load time and is not a constant.
// reelhall_home is checked against root because the loaded config reports the store's data root
// whatever the file says.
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
  // A default-constructed StartupRecoveryState has all three version markers empty, and the
  // created file writes each of them as null.
  EXPECT_EQ(c.startup_recovery, StartupRecoveryState{});
}

// AppConfigTest wraps the fixture's store() in short helpers. save builds a new ConfigStore on
// c.reelhall_home, so a config whose home points elsewhere is written under that home. The
// escaping and save-failure tests depend on this.
class AppConfigTest : public testing::StoreTest {
 protected:
  Result<AppConfig> load() { return store().load(); }
  Status save(const AppConfig& c) { return ConfigStore(env_, c.reelhall_home).save(c); }
  Result<AppConfig> modify(const std::function<bool(AppConfig&)>& change) { return store().modify(change); }
  // The defaults take kFakeNow as the first-run time, the same value the fake door's clock reports
  // before any advance().
  AppConfig defaults() const { return default_app_config(data_root(), kFakeNow); }
};

TEST_F(AppConfigTest, DataRootFollowsXdgThenHomeThenRelativeFallback) {
  // With an absolute XDG_DATA_HOME, the root is that directory plus marrowby-desktop. Without one,
  // it is HOME/.local/share/marrowby-desktop. With neither variable set, it is the relative
  // ".marrowby-desktop".
  EXPECT_EQ(ConfigStore::resolve_data_root(env_), data_home_ / "marrowby-desktop");
  EXPECT_EQ(store().data_root(), data_home_ / "marrowby-desktop");

  env_.unset_var("XDG_DATA_HOME");
  EXPECT_EQ(ConfigStore::resolve_data_root(env_), home_ / ".local/share/marrowby-desktop");

  // A relative XDG_DATA_HOME falls through to the HOME rule, not to the relative fallback.
  env_.set_var("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(ConfigStore::resolve_data_root(env_), home_ / ".local/share/marrowby-desktop");

  env_.unset_var("XDG_DATA_HOME");
  env_.unset_var("HOME");
  EXPECT_EQ(ConfigStore::resolve_data_root(env_), fs::path(".marrowby-desktop"));
  // Resolving only computes a path. Neither resolve_data_root nor store().data_root() may create
  // the directory, and the fixture's data home must still be missing here.
  EXPECT_FALSE(fs::exists(data_home_));  // nothing is created
}

TEST_F(AppConfigTest, MissingFileIsCreatedWithDefaults) {
  // With no file on disk, the first load writes the defaults and returns them.
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  expect_defaults(*loaded, data_root());
  EXPECT_EQ(loaded->first_run_unix_seconds, kFakeNow);  // the door's clock
  const std::uint64_t t = kFakeNow;

  // expected is the exact bytes of a saved file: two-space indent, keys in a fixed order, null for
  // each empty marker, the clock value as an integer, and no trailing newline.
  const std::string expected =
      "{\n"
      "  \"reelhall_home\": \"" +
      data_root().string() +
      "\",\n"
      "  \"analysis_port\": 8781,\n"
      "  \"control_plane_port\": 8782,\n"
      "  \"web_port\": 3001,\n"
      "  \"analysis_host\": \"127.0.0.1\",\n"
      "  \"control_plane_host\": \"127.0.0.1\",\n"
      "  \"web_host\": \"127.0.0.1\",\n"
      "  \"first_run_complete\": false,\n"
      "  \"issue_reporting_opt_in\": false,\n"
      "  \"issue_reporting_prompt_shown\": false,\n"
      "  \"first_run_unix_seconds\": " +
      std::to_string(t) +
      ",\n"
      "  \"startup_recovery\": {\n"
      "    \"pending_shell_update_version\": null,\n"
      "    \"last_auto_attempted_shell_update_version\": null,\n"
      "    \"last_auto_attempted_payload_version\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(read(app_config_path(data_root())), expected);
  // A save goes through a temporary file. After a successful save, nothing with ".tmp" in its name
  // may remain in the data root.
  for (const auto& entry : fs::directory_iterator(data_root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // An hour later, the second load reads the file just created instead of creating defaults again.
  // first_run_unix_seconds therefore stays at kFakeNow, and both configs compare equal.
  env_.advance(std::chrono::hours(1));
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

TEST_F(AppConfigTest, StoredFileIsReadFieldByField) {
  write(app_config_path(data_root()), full_file("/somewhere/else"));
  auto c = load();
  ASSERT_TRUE(c) << c.error();
  // reelhall_home is never taken from the file. The result holds the store's data root, even
  // though the file names /somewhere/else.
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
  // replace edits the first occurrence of from in a fresh full_file text. The EXPECT_NE reports a
  // case whose search text no longer matches the template, since such a case would otherwise not
  // test the broken rule.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = full_file(home);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // recovery_null cuts the text at startup_recovery and closes the object with that key set to
  // null. Every other key stays valid, so only the null can cause the rejection.
  const std::string recovery_null = [&] {
    std::string full = full_file(home);
    return full.substr(0, full.find("\"startup_recovery\": {")) + "\"startup_recovery\": null\n}";
  }();
  // Each case breaks one read rule. The rules covered are: the text must be exactly one JSON
  // object; no byte-order mark or comment is allowed; required keys must be present; ports must be
  // integer literals from 0 to 65535 (9001.0 and 3e3 fail although they are whole numbers); values
  // must have the right type; first_run_unix_seconds must fit in 64 bits without sign; defined
  // keys must not repeat.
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
      {"recovery marker as number",
       replace("\"pending_shell_update_version\": \"0.3.0\"", "\"pending_shell_update_version\": 3")},
      {"duplicate top-level key", replace("  \"web_port\": 9003,\n", "  \"web_port\": 9003,\n  \"web_port\": 9003,\n")},
      {"duplicate recovery key", replace("    \"last_auto_attempted_shell_update_version\": null,\n",
                                         "    \"last_auto_attempted_shell_update_version\": null,\n"
                                         "    \"last_auto_attempted_shell_update_version\": null,\n")},
      {"comment", "// note\n" + full_file(home)},
  };
  // Each case overwrites the file. The load must succeed with the defaults and leave the bytes
  // exactly as written, so reading alone never rewrites or removes an unparsable file.
  for (const auto& [name, text] : cases) {
    write(app_config_path(data_root()), text);
    auto c = load();
    ASSERT_TRUE(c) << name << ": " << c.error();
    expect_defaults(*c, data_root());
    EXPECT_EQ(read(app_config_path(data_root())), text) << name;
  }
}

TEST_F(AppConfigTest, LenientPartsOfTheReadRules) {
  // minimal holds only the keys that must be present: reelhall_home, the three ports, the three
  // hosts and first_run_complete. The two issue-reporting flags, first_run_unix_seconds and
  // startup_recovery may be left out.
  auto minimal = [](const std::string& tail) {
    return "{\"reelhall_home\":\"/x\",\"analysis_port\":0,\"control_plane_port\":65535,\"web_port\":1,"
           "\"analysis_host\":\"a\",\"control_plane_host\":\"b\",\"web_host\":\"c\",\"first_run_complete\":false" +
           tail + "}";
  };
  // Optional keys missing; port bounds; surrounding white space; unknown keys anywhere.
  write(app_config_path(data_root()), "\r\n\t " + minimal("") + " \n");
  auto c = load();
  ASSERT_TRUE(c);
  // Both ends of the port range read as stored. Together with the 70000 and -1 cases above, this
  // fixes the range at 0 to 65535 inclusive.
  EXPECT_EQ(c->analysis_port, 0);
  EXPECT_EQ(c->control_plane_port, 65535);
  EXPECT_FALSE(c->issue_reporting_opt_in);
  EXPECT_EQ(c->startup_recovery, StartupRecoveryState{});

  // Unknown keys, whether at top level with nested values or inside startup_recovery, are ignored
  // on read. A known recovery key beside them still reads.
  write(app_config_path(data_root()), minimal(",\"extra\":{\"deep\":[1,2]},\"startup_recovery\":{\"other\":5,"
                                              "\"last_auto_attempted_shell_update_version\":\"0.2.8\"}"));
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->web_port, 1);
  EXPECT_EQ(c->startup_recovery.last_auto_attempted_shell_update_version, "0.2.8");
  // A save writes only the defined fields, so the unknown keys from the file ("extra", "other")
  // are gone after it.
  ASSERT_TRUE(save(*c));
  std::string saved = read(app_config_path(data_root()));
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("other"), std::string::npos);
}

// A key repeated where this file defines nothing is skipped with the rest of
// what it stands in: the file keeps its consent and its ports.
TEST_F(AppConfigTest, RepeatedKeysOutsideTheDefinedOnesAreSkipped) {
  // Each extra adds a top-level "plugin" key after startup_recovery. Repeats inside its value, or
  // of "plugin" itself, must not make the file unparsable. The fourth case shows that defined
  // names count only at the level where they are defined.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inside an unknown object", ",\n  \"plugin\": {\"a\": 1, \"a\": 2}"},
      {"deep inside an unknown value", ",\n  \"plugin\": [{\"list\": [{\"a\": 1, \"a\": {\"b\": 0, \"b\": 1}}]}]"},
      {"an unknown key twice", ",\n  \"plugin\": 1,\n  \"plugin\": \"two\""},
      {"a defined name inside an unknown object",
       ",\n  \"plugin\": {\"web_port\": 1, \"web_port\": 2, \"startup_recovery\": {\"pending_shell_update_version\": "
       "\"1\", \"pending_shell_update_version\": \"2\"}}"},
  };
  for (const auto& [name, extra] : cases) {
    write(app_config_path(data_root()), full_file("/x", "1700000000", extra));
    auto c = load();
    ASSERT_TRUE(c) << name << ": " << c.error();
    // A rejected file would read as the defaults: consent false, web_port 3001 and no pending
    // marker. These checks tell a rejection from a successful read.
    EXPECT_TRUE(c->issue_reporting_opt_in) << name;
    EXPECT_EQ(c->web_port, 9003) << name;
    EXPECT_EQ(c->startup_recovery.pending_shell_update_version, "0.3.0") << name;
  }

  // The same inside startup_recovery, whose own keys still may not repeat.
  std::string text = full_file("/x");
  // The unknown "note" key, with its own repeated key, and then "note" repeated are inserted
  // inside startup_recovery, before its first defined key.
  const std::string marker = "    \"pending_shell_update_version\": \"0.3.0\",\n";
  text.insert(text.find(marker), "    \"note\": {\"k\": 1, \"k\": 2},\n    \"note\": null,\n");
  write(app_config_path(data_root()), text);
  auto c = load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->issue_reporting_opt_in);
  EXPECT_EQ(c->startup_recovery.last_auto_attempted_payload_version, "1.4.0");
}

TEST_F(AppConfigTest, NullFirstRunTimeIsFilledButNotSaved) {
  // A null first-run time is allowed. The loaded value is then the current clock, kFakeNow + 30,
  // but the file keeps its null byte for byte.
  std::string text = full_file("/x", "null");
  write(app_config_path(data_root()), text);
  env_.advance(std::chrono::seconds(30));
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first_run_unix_seconds, kFakeNow + 30);
  EXPECT_EQ(read(app_config_path(data_root())), text);
}

TEST_F(AppConfigTest, TextThatIsNotUtf8IsAnErrorAndTheFileStays) {
  // Text that is not valid UTF-8 fails the load, unlike unparsable JSON, which reads as the
  // defaults. The second sample is built with an explicit length of 6 so its embedded NUL bytes
  // are kept.
  for (std::string bytes : {std::string("{\"web_host\": \"caf\xE9\"}"), std::string("\xFF\xFE{\0\"\0", 6)}) {
    write(app_config_path(data_root()), bytes);
    auto c = load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read(app_config_path(data_root())), bytes);
  }
}

TEST_F(AppConfigTest, UnreadableFileIsAnErrorAndNothingIsWritten) {
  write(app_config_path(data_root()), full_file("/x"));
  // Read failures are injected through the fake door. Their message becomes the load error
  // unchanged.
  env_.fail_reads_of(app_config_path(data_root()), "Permission denied (os error 13)");
  auto c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Permission denied (os error 13)");
  // modify fails with the same read error, and the file is left as it was.
  auto changed = modify([](AppConfig&) { return true; });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Permission denied (os error 13)");
  env_.clear_failures();
  EXPECT_EQ(read(app_config_path(data_root())), full_file("/x"));

  fs::remove(app_config_path(data_root()));
  // A directory where the file belongs fails the load with "not a regular file". The directory is
  // neither removed nor replaced by defaults.
  fs::create_directories(app_config_path(data_root()));  // a folder where the file should be
  c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "not a regular file");
  EXPECT_TRUE(fs::is_directory(app_config_path(data_root())));
}

TEST_F(AppConfigTest, DataRootThatCannotBeCreatedFailsTheLoad) {
  write(root_ / "plain-file", "x");
  // This data root would have to be created under a regular file, so the load fails. Only a
  // non-empty error is required.
  auto c = ConfigStore(env_, root_ / "plain-file" / "marrowby-desktop").load();
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
}

TEST_F(AppConfigTest, SaveWritesRawUtf8AndEscapesAsJsonRequires) {
  // The home directory name holds a two-byte UTF-8 letter, quotes and a backslash. The save
  // creates that directory and writes the file into it.
  AppConfig c = defaults();
  c.reelhall_home = data_root() / "Mus\xC3\xAFk \"q\" \\ dir";
  c.startup_recovery.pending_shell_update_version = "h\xC3\xB6st\t";
  c.first_run_unix_seconds.reset();
  ASSERT_TRUE(save(c));
  std::string text = read(app_config_path(c.reelhall_home));
  // Non-ASCII text is written as raw UTF-8 bytes. Only the quote, backslash and tab get JSON
  // escapes.
  EXPECT_NE(text.find("Mus\xC3\xAFk \\\"q\\\" \\\\ dir"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pending_shell_update_version\": \"h\xC3\xB6st\\t\""), std::string::npos);
  // A reset first-run time is written as null, not left out.
  EXPECT_NE(text.find("\"first_run_unix_seconds\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(app_config_path(c.reelhall_home).string() + ".tmp"));

  // Reading the file back yields the same marker string, so the escaping round-trips.
  auto back = ConfigStore(env_, c.reelhall_home).load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->startup_recovery.pending_shell_update_version, c.startup_recovery.pending_shell_update_version);
}

// Whatever makes a save fail, the answer names the save; the file is unchanged.
TEST_F(AppConfigTest, SaveFailuresAreReported) {
  // Every save failure in this test gets this prefix, followed by the underlying error.
  const std::string prefix = "Failed to save desktop configuration: ";
  AppConfig c = defaults();
  write(root_ / "plain-file", "x");
  // The home lies under a regular file, so creating its directory fails with the EEXIST text.
  c.reelhall_home = root_ / "plain-file" / "sub";
  auto st = save(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), prefix + "File exists (os error 17)");  // what mkdir says of plain-file

  // A path holding a byte that is not valid UTF-8 is refused with "invalid data" before its
  // directory is created.
  c.reelhall_home = root_ / "bad\xFFname";
  st = save(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with(prefix + "invalid data")) << st.error();
  EXPECT_FALSE(fs::exists(c.reelhall_home));

  // The write of the new file or its rename over the old one fails: the
  // answer names the save and the stored file stays as it was.
  ASSERT_TRUE(modify([](AppConfig& stored) {
    // This first change stores a non-default file, which is the state each injected failure must
    // leave untouched.
    stored.web_port = 4000;
    return true;
  }));
  const std::string before = read(app_config_path(data_root()));
  using Inject = void (testkit::FakeEnv::*)(const fs::path&, std::string);
  // Inject points to a FakeEnv member that takes a path and a message. The loop thus runs once
  // with a failing write and once with a failing rename onto the file.
  for (Inject inject : {static_cast<Inject>(&testkit::FakeEnv::fail_writes_to),
                        static_cast<Inject>(&testkit::FakeEnv::fail_renames_to)}) {
    (env_.*inject)(app_config_path(data_root()), "No space left on device (os error 28)");
    // Both modify and a plain save must fail with the prefix. The load between them still
    // succeeds, because only writes or renames are made to fail.
    auto changed = modify([](AppConfig& stored) {
      stored.web_port = 1;
      return true;
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), prefix + "No space left on device (os error 28)");
    AppConfig other = *load();
    other.web_port = 2;
    auto saved = save(other);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), prefix + "No space left on device (os error 28)");
    env_.clear_failures();
    EXPECT_EQ(read(app_config_path(data_root())), before);
  }

  // Creating the missing file at the first load is a save too.
  fs::remove(app_config_path(data_root()));
  // With the file removed and writes failing, the first load's attempt to create the defaults
  // fails as a save, and no file is left behind.
  env_.fail_writes_to(app_config_path(data_root()), "Read-only file system (os error 30)");
  auto created = load();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), prefix + "Read-only file system (os error 30)");
  EXPECT_FALSE(fs::exists(app_config_path(data_root())));
}

// The bytes of an unparsable file cannot be kept beside it: the save that
// would replace them is refused.
TEST_F(AppConfigTest, ASaveThatCannotKeepTheDamagedFileIsRefused) {
  // "[]" is valid JSON but not an object, so modify starts from the defaults. Before replacing the
  // file, the save must copy "[]" to a desktop-config.json.corrupt-* file, and that copy's write
  // is made to fail.
  write(app_config_path(data_root()), "[]");
  env_.fail_writes_to(
      [](const fs::path& p) { return p.filename().string().starts_with("desktop-config.json.corrupt-"); },
      "No space left on device (os error 28)");
  auto changed = modify([](AppConfig& c) {
    c.issue_reporting_opt_in = true;
    return true;
  });
  ASSERT_FALSE(changed);
  // The error names the damaged file and the cause. The original stays "[]" and no partial copy is
  // left in the data root.
  EXPECT_EQ(changed.error(), "Failed to save desktop configuration: could not keep a copy of the unreadable " +
                                 app_config_path(data_root()).string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read(app_config_path(data_root())), "[]");
  for (const auto& entry : fs::directory_iterator(data_root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("desktop-config.json.corrupt-")) << entry.path();
  }
}

// A lock file that cannot be taken leaves reading alone and refuses saving.
TEST_F(AppConfigTest, WithoutTheLockFileReadsWorkAndSavesAreRefused) {
  // Storing web_port 4000 first gives a non-default file for the refused saves to leave intact.
  ASSERT_TRUE(modify([](AppConfig& c) {
    c.web_port = 4000;
    return true;
  }));
  const std::string before = read(app_config_path(data_root()));
  const fs::path lock_file = data_root() / "desktop-config.json.lock";
  env_.fail_locks_of(lock_file, "Is a directory (os error 21)");

  // Reads do not need the lock. A modify whose change returns false also succeeds, because nothing
  // is saved.
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->web_port, 4000);
  auto unchanged = modify([](AppConfig&) { return false; });
  ASSERT_TRUE(unchanged) << unchanged.error();

  // The refusal names the lock file and the OS error, after the usual save prefix.
  const std::string refused =
      "Failed to save desktop configuration: " + lock_file.string() + ": Is a directory (os error 21)";
  auto changed = modify([](AppConfig& c) {
    c.web_port = 5000;
    return true;
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), refused);
  auto saved = save(*loaded);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), refused);
  EXPECT_EQ(read(app_config_path(data_root())), before);

  // Creating a missing file is a save too.
  fs::remove(app_config_path(data_root()));
  // A load of a missing file needs the lock because it writes the defaults. Here it fails with the
  // same refusal and creates nothing.
  auto created = load();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), refused);
  EXPECT_FALSE(fs::exists(app_config_path(data_root())));
}

// A change callback may itself load and save, through this store, another
// store of the same data root, or a store of it on another door (the
// system's): the locks are the thread's already, so it does not wait for
// itself.
TEST_F(AppConfigTest, ChangeCallbackMayLoadAndSave) {
  // system_door is the real POSIX environment, a second door over the same data root. Inside the
  // outer change, a load, a nested modify on another store of the same root, and a modify and save
  // through the system door must all succeed without waiting on the outer call's locks.
  platform::PosixEnv system_door;
  const ConfigStore on_the_system(system_door, data_root());
  auto outer = modify([&](AppConfig& c) {
    auto inner = load();
    EXPECT_TRUE(inner);
    EXPECT_TRUE(ConfigStore(env_, data_root()).modify([](AppConfig& nested) {
      nested.analysis_port = 1111;
      return true;
    }));
    EXPECT_TRUE(on_the_system.modify([](AppConfig& nested) {
      nested.control_plane_port = 1112;
      return true;
    }));
    EXPECT_TRUE(on_the_system.save(*on_the_system.load()));
    c.web_port = 2222;
    return true;
  });
  ASSERT_TRUE(outer) << outer.error();
  // The outer change's web_port reaches the file after the nested saves.
  EXPECT_EQ(load()->web_port, 2222);
}

TEST_F(AppConfigTest, ModifySavesOnlyWhenTheChangeSaysSo) {
  ASSERT_TRUE(load());
  std::string before = read(app_config_path(data_root()));

  // A change that returns false is discarded even though it edited the config, and the file stays
  // as it was.
  auto unchanged = modify([](AppConfig& c) {
    c.web_port = 1234;  // edited but not confirmed
    return false;
  });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(read(app_config_path(data_root())), before);

  // Returning true saves the change. modify returns the changed config, and a later load sees it
  // too.
  auto changed = modify([](AppConfig& c) {
    c.issue_reporting_opt_in = true;
    return true;
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->issue_reporting_opt_in);
  EXPECT_TRUE(load()->issue_reporting_opt_in);
}

TEST_F(AppConfigTest, ModifyReportsTheLoadErrorWithoutCallingTheChange) {
  // This text is not valid UTF-8, so the load fails. modify returns that error before the change
  // callback would run.
  write(app_config_path(data_root()), "\xC3(");
  bool called = false;
  auto r = modify([&](AppConfig&) { return called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(called);
}

// Concurrent read-modify-writes neither lose an update nor let a reader see a
// half-written file (which would read as the defaults).
TEST_F(AppConfigTest, ConcurrentModificationsAreSerialised) {
  // The seed sets analysis_port to 0 and consent to true. Any read that shows consent false (the
  // defaults, as a torn file would read) or a counter above the total counts as torn.
  ASSERT_TRUE(modify([](AppConfig& c) {
    c.analysis_port = 0;
    c.issue_reporting_opt_in = true;
    return true;
  }));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The reader loads without pause until all writers have joined.
  std::thread reader([&] {
    while (!stop) {
      auto c = load();
      if (!c || !c->issue_reporting_opt_in || c->analysis_port > kThreads * kRounds) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // 8 writers × 40 rounds each add one to analysis_port. The final value is 320 only if no
  // read-modify-write lost another's increment.
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = modify([](AppConfig& c) {
          ++c.analysis_port;
          return true;
        });
        // A failed modify also counts against the test.
        if (!r) ++torn;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto final_config = load();
  ASSERT_TRUE(final_config);
  EXPECT_EQ(final_config->analysis_port, kThreads * kRounds);
  EXPECT_TRUE(final_config->issue_reporting_opt_in);
}

// Two processes changing different fields of one data root at the same time
// (a second shell, or marrowby-ctl beside the desktop): neither loses a change
// of the other, and the file parses whenever it is read.
TEST_F(AppConfigTest, TwoProcessesNeverLoseEachOthersChanges) {
  // The seed sets issue_reporting_prompt_shown, which the children never touch, so a read that
  // yields the defaults shows up as false below.
  ASSERT_TRUE(modify([](AppConfig& c) {
    c.analysis_port = 0;
    c.control_plane_port = 0;
    c.issue_reporting_prompt_shown = true;
    return true;
  }));
  constexpr int kRounds = 150;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    // Each forked child makes 150 changes. Child 0 counts analysis_port and sets consent, and
    // child 1 counts control_plane_port and sets a marker. _exit ends the child without running
    // exit handlers, returning 1 on the first failed modify.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto r = modify([&](AppConfig& c) {
          if (child == 0) {
            ++c.analysis_port;
            c.issue_reporting_opt_in = true;  // the consent
          } else {
            ++c.control_plane_port;
            c.startup_recovery.pending_shell_update_version = "0.3.0";  // a pending update
          }
          return true;
        });
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }

  // Meanwhile this process reads the file as it stands, until both are done.
  int reads = 0;
  int unparsable = 0;
  while (!children.empty()) {
    // The parent reads the raw file and parses it directly, without the store or its lock, so it
    // sees the bytes on disk between the children's renames.
    auto text = read_file(app_config_path(data_root()));
    auto parsed = text ? parse_app_config(*text) : std::nullopt;
    if (!parsed || !parsed->issue_reporting_prompt_shown) ++unparsable;
    ++reads;
    // Each poll reaps finished children with WNOHANG and checks that they exited 0. The loop ends
    // only after both are reaped.
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }
  EXPECT_EQ(unparsable, 0) << "of " << reads << " reads";
  auto final_config = load();
  ASSERT_TRUE(final_config);
  // Each counter reaches 150 only if neither process overwrote a change of the other.
  EXPECT_EQ(final_config->analysis_port, kRounds);
  EXPECT_EQ(final_config->control_plane_port, kRounds);
  EXPECT_TRUE(final_config->issue_reporting_opt_in);
  EXPECT_EQ(final_config->startup_recovery.pending_shell_update_version, "0.3.0");
}

// The first save over a file that does not parse keeps its bytes beside it;
// reading alone, or a change that is not saved, keeps nothing.
TEST_F(AppConfigTest, UnparsableFileIsKeptBesideBeforeTheFirstSaveOverIt) {
  // copies lists the desktop-config.json.corrupt-* entries sorted by path. A name with a "-N"
  // suffix sorts after the same name without one, so kept[0] is the first copy.
  auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_root())) {
      if (e.path().filename().string().starts_with("desktop-config.json.corrupt-")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto save_consent = [&] {
    return modify([](AppConfig& c) {
      c.issue_reporting_opt_in = true;
      return true;
    });
  };
  // The first 150 bytes of a valid file form an unfinished object. A load and a change returning
  // false keep no copy of it.
  const std::string cut_short = full_file("/x").substr(0, 150);  // a write that never finished
  write(app_config_path(data_root()), cut_short);
  ASSERT_TRUE(load());
  ASSERT_TRUE(modify([](AppConfig& c) {
    c.web_port = 1;
    return false;
  }));
  EXPECT_TRUE(copies().empty());

  ::testing::internal::CaptureStderr();
  // stderr is captured to check the one-line notice printed when the copy is kept.
  ASSERT_TRUE(save_consent());
  const std::string said = ::testing::internal::GetCapturedStderr();
  auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), cut_short);
  // The copy's name ends in the door's clock seconds, here kFakeNow.
  EXPECT_EQ(kept[0].filename(), "desktop-config.json.corrupt-" + std::to_string(kFakeNow));  // the door's clock
  EXPECT_EQ(said, "[config] kept the unreadable desktop-config.json as " + kept[0].string() + " before replacing it\n");
  EXPECT_TRUE(load()->issue_reporting_opt_in);

  // The file parses now: the next save keeps nothing more.
  ASSERT_TRUE(save_consent());
  // The file parses after that save, so the next save keeps no further copy.
  EXPECT_EQ(copies().size(), 1u);

  // Damaged again within the same second: the second copy gets a name of its own.
  write(app_config_path(data_root()), "[]");
  ::testing::internal::CaptureStderr();
  // Damaged again at the same clock second, the new copy takes the name with suffix -1.
  ASSERT_TRUE(save_consent());
  (void)::testing::internal::GetCapturedStderr();
  kept = copies();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].filename(), "desktop-config.json.corrupt-" + std::to_string(kFakeNow) + "-1");
  EXPECT_EQ(read(kept[0]), cut_short);
  EXPECT_EQ(read(kept[1]), "[]");

  // A name taken by a planted link is passed over, never written through.
  const fs::path victim = root_ / "victim.txt";
  // A symbolic link planted at the -2 name points to a file outside the data root. The save passes
  // over that name, writes the copy as -3, and leaves the link's target untouched.
  write(victim, "precious");
  fs::create_symlink(victim, data_root() / ("desktop-config.json.corrupt-" + std::to_string(kFakeNow) + "-2"));
  write(app_config_path(data_root()), "{");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_consent());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(data_root() / ("desktop-config.json.corrupt-" + std::to_string(kFakeNow) + "-3")), "{");
}

// desktop-config.json and its lock file replaced by links: the file behind
// the link is never written.
TEST_F(AppConfigTest, PlantedLinksNeverRedirectAWrite) {
  // The file itself is replaced by a link to a file outside the data root. The save replaces the
  // link with a regular file and never writes through it. Any notice on stderr is discarded.
  const fs::path victim = root_ / "victim.txt";
  write(victim, "precious");
  const fs::path file = app_config_path(data_root());
  const fs::path lock_file = data_root() / "desktop-config.json.lock";
  fs::create_directories(data_root());

  fs::create_symlink(victim, file);
  ::testing::internal::CaptureStderr();
  auto saved = modify([](AppConfig& c) {
    c.issue_reporting_opt_in = true;
    return true;
  });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
  EXPECT_TRUE(load()->issue_reporting_opt_in);

  // A link to where nothing is yet: the defaults are written in the link's place.
  fs::remove(file);
  // A dangling link in the file's place: the defaults replace the link, and nothing appears at its
  // target.
  fs::create_symlink(root_ / "nowhere", file);
  ASSERT_TRUE(load());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "nowhere")));
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);

  // A lock file that is a link is refused with the ELOOP text instead of being followed, so the
  // link's target stays unchanged.
  fs::remove(lock_file);
  fs::create_symlink(victim, lock_file);
  auto refused = modify([](AppConfig& c) {
    c.web_port = 1;
    return true;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to save desktop configuration: " + lock_file.string() +
                                 ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read(victim), "precious");
}

// The services listen on the stored hosts: only the loopback interface is
// taken from the file; any other host reads as the default host.
TEST_F(AppConfigTest, HostsThatAreNotLoopbackReadAsTheDefaultHost) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"localhost", true},
      {"::1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"example.com", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"127.1", false},
      {"127.0.0.1.5", false},
      {"127.0.0.1.nip.io", false},
      {"0127.0.0.1", false},
      {"127.0.0.01", false},
      {" 127.0.0.1", false},
      {"127.0.0.", false},
      {"localhost.example", false},
  };
  for (const auto& c : cases) {
    // Each host field on its own: the others stay as stored.
    for (const char* key : {"analysis_host", "control_plane_host", "web_host"}) {
      std::string text = full_file("/x");
      std::string field = std::string("\"") + key + "\": \"";
      // Only the text between the field's quotes is replaced. No stored value contains a quote or
      // a backslash, so the JSON stays valid.
      auto at = text.find(field) + field.size();
      text.replace(at, text.find('"', at) - at, c.stored);
      write(app_config_path(data_root()), text);
      auto loaded = load();
      ASSERT_TRUE(loaded) << loaded.error();
      const std::string expected = c.kept ? c.stored : "127.0.0.1";
      const std::string got = std::string(key) == "analysis_host"        ? loaded->analysis_host
                              : std::string(key) == "control_plane_host" ? loaded->control_plane_host
                                                                         : loaded->web_host;
      EXPECT_EQ(got, expected) << key << " = \"" << c.stored << '"';
      EXPECT_EQ(loaded->web_port, 9003) << "the rest of the file still reads";
      // The other host fields keep their stored non-default values, so a rejected host affects
      // only its own field.
      if (std::string(key) != "web_host") {
        EXPECT_EQ(loaded->web_host, "127.0.0.4");
      }
    }
  }
}

TEST(VersionMarker, StoresTrimmedChangedVersionsOnly) {
  // set_version_marker trims white space at both ends, Unicode spaces included. It returns true
  // only when it stores a different value. Blank input leaves the marker as it was and returns
  // false.
  std::optional<std::string> marker;
  EXPECT_TRUE(set_version_marker(marker, "  0.3.0 \n"));
  EXPECT_EQ(marker, "0.3.0");
  EXPECT_FALSE(set_version_marker(marker, "0.3.0"));
  EXPECT_FALSE(set_version_marker(marker, " \t\xE3\x80\x80 "));  // blanks only, ideographic space included
  EXPECT_EQ(marker, "0.3.0");
  EXPECT_FALSE(set_version_marker(marker, ""));
  EXPECT_TRUE(set_version_marker(marker,
                                 "\xC2\xA0"
                                 "0.3.1"));  // no-break space is white space
  EXPECT_EQ(marker, "0.3.1");
}

TEST(VersionAtMost, Table) {
  struct Case {
    std::string version;
    std::string limit;
    bool expected;
  };
  // Versions compare by numeric parts, so 0.2.10 is above 0.2.9, and a pre-release is below its
  // release. A build suffix counts: 0.2.9+1 is above 0.2.9 but not above 0.2.9+2. Text that is not
  // a version, on either side, is at most the limit only when the two are equal.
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
