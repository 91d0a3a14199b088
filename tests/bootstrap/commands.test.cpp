/*
 * Drives the bootstrap commands through a command table, against the fixture's config store, whose
 * file is desktop-config.json under the data root. Tests seed the startup-recovery markers and set
 * the file's modification time to a fixed second; a later time then shows that a call wrote the
 * file. They cover trimming and set-only behaviour of the auto-attempted marker, the as-given
 * storage and null clearing of the pending marker, the shared 64-character semantic-version rule,
 * argument errors that stop before any read, unreadable versus unparsable configuration, and the
 * download-page command's use of the host.
 */
#include "bootstrap/commands.h"

#include "bootstrap_fixture.h"
#include "config/app_config.h"

namespace marrowby::bootstrap {
namespace {

using testing::BootstrapTest;
namespace fs = std::filesystem;

class ShellUpdateCommands : public BootstrapTest {
 protected:
  // Each fixture builds its own table by registering the bootstrap commands in it.
  framework::CommandTable table = [] {
    framework::CommandTable t;
    register_bootstrap_commands(t);
    return t;
  }();
  // The store's file; its modification time tells whether a command wrote it.
  fs::path file = scratch.data_root() / "desktop-config.json";

  // Looks the command up, failing with "not registered: <name>" when absent, then calls it with
  // Args named after the command and the fixture's app.
  Result<OrderedJson> call(const std::string& name, OrderedJson args) {
    const auto* fn = table.find(name);
    if (fn == nullptr) return fail("not registered: " + name);
    return (*fn)(framework::Args(name, std::move(args)), app);
  }
  // Dereferences the load without a check, so it is only used while the file is readable.
  config::StartupRecoveryState stored() { return store.load()->startup_recovery; }
  // The markers are given in order pending, last auto-attempted shell, last auto-attempted
  // payload; the write is followed by setting the fixed time that untouched() compares against.
  void seed(const config::StartupRecoveryState& markers) {
    ASSERT_TRUE(store.modify([&](config::AppConfig& c) {
      c.startup_recovery = markers;
      return true;
    }));
    set_mtime(file, 1600000000);
  }
  // Exact comparison with the seeded second; any write moves the time away from it.
  bool untouched() {
    return fs::last_write_time(file) ==
           std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000)));
  }
};

TEST_F(ShellUpdateCommands, AutoAttemptedMarkerIsTrimmedAndOnlyEverSet) {
  seed({std::nullopt, std::nullopt, "0.2.5"});
  // " 0.3.0 " is trimmed to "0.3.0" before it is stored.
  auto first = call("mark_auto_attempted_shell_update", {{"version", " 0.3.0 "}});
  ASSERT_TRUE(first.has_value()) << first.error();
  // The answer is the whole marker set plus the current shell version, in this key order.
  EXPECT_EQ(first->dump(),
            R"({"current_shell_version":"0.2.9","pending_shell_update_version":null,)"
            R"("last_auto_attempted_shell_update_version":"0.3.0","last_auto_attempted_payload_version":"0.2.5"})");
  EXPECT_EQ(stored().last_auto_attempted_shell_update_version, "0.3.0");

  // Set again after the write, so the loop can tell whether a repeated call writes.
  set_mtime(file, 1600000000);
  // The same version, an empty text and blanks all leave the stored 0.3.0 and skip the write.
  for (const char* same_or_blank : {"0.3.0", "", "   "}) {
    auto again = call("mark_auto_attempted_shell_update", {{"version", same_or_blank}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["last_auto_attempted_shell_update_version"], "0.3.0");
    EXPECT_TRUE(untouched()) << same_or_blank;
  }
}

// The marker is read by every later command: a text that is no version, or
// one far longer than a version, never reaches the file.
TEST_F(ShellUpdateCommands, AutoAttemptedMarkerRefusesTextsThatAreNotAVersion) {
  seed({std::nullopt, "0.3.0", std::nullopt});
  const std::string refusal =
      "Failed to record the auto-attempted shell update: the version must be a semantic version of at most 64 "
      "characters";
  // "1.0.0-" is 6 characters, so 6 + 58 = 64, the longest accepted; the 59-letter variant below is
  // 65 and refused.
  const std::string long_but_valid = "1.0.0-" + std::string(58, 'a');  // 64 characters
  // Refused: five million digits, 65 characters, no version at all, only two parts, and two
  // versions on two lines.
  for (const std::string& text : {std::string(5'000'000, '9'), "1.0.0-" + std::string(59, 'a'), std::string("latest"),
                                  std::string("0.4"), std::string("0.4.0\n0.5.0")}) {
    SCOPED_TRACE(text.substr(0, 20));
    // Each refusal gives the same text and leaves both the file and the stored marker unchanged.
    auto refused = call("mark_auto_attempted_shell_update", {{"version", text}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(stored().last_auto_attempted_shell_update_version, "0.3.0");
  }
  auto accepted = call("mark_auto_attempted_shell_update", {{"version", long_but_valid}});
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(stored().last_auto_attempted_shell_update_version, long_but_valid);
}

TEST_F(ShellUpdateCommands, PendingMarkerIsStoredAsGivenAndNullClearsIt) {
  // Empty seed: all three markers unset.
  seed({});
  // Unlike the auto-attempted marker, the pending one keeps its blanks.
  auto set = call("mark_pending_shell_update", {{"version", " 0.3.0 "}});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)["pending_shell_update_version"], " 0.3.0 ");
  EXPECT_EQ(stored().pending_shell_update_version, " 0.3.0 ");

  auto cleared = call("mark_pending_shell_update", {{"version", nullptr}});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE((*cleared)["pending_shell_update_version"].is_null());
  EXPECT_EQ(stored().pending_shell_update_version, std::nullopt);

  set_mtime(file, 1600000000);
  // A missing version counts as null; the marker is already null, so nothing is written.
  ASSERT_TRUE(call("mark_pending_shell_update", OrderedJson::object()).has_value());  // absent: null
  EXPECT_TRUE(untouched());
  // An empty text is stored as empty, not treated as a no-op.
  auto empty = call("mark_pending_shell_update", {{"version", ""}});
  EXPECT_EQ(stored().pending_shell_update_version, "");
}

// The pending marker goes to the same file under the same rule; it is stored
// as given, so its length counts with its blanks. Null still clears it.
TEST_F(ShellUpdateCommands, PendingMarkerRefusesTextsThatAreNotAVersion) {
  seed({"0.3.0", std::nullopt, std::nullopt});
  const std::string refusal =
      "Failed to record the pending shell update: the version must be a semantic version of at most 64 characters";
  using namespace std::string_literals;
  // " 0.4.0" plus 64 blanks is 70 characters, past the limit even though the version inside is
  // fine.
  const std::string sixty_four_blanks(64, ' ');
  for (const std::string& text :
       {std::string(4'000'000, '9'), "0.4.0\0"s, "0.4.0\0 extra"s, "\0"s, "latest"s, "0.4"s, "0.4.0\n0.5.0"s,
        "1.0.0-" + std::string(59, 'a'), " 0.4.0" + sixty_four_blanks, std::string(4'000'000, ' ')}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto refused = call("mark_pending_shell_update", {{"version", text}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(stored().pending_shell_update_version, "0.3.0");
  }
  // At most 64 characters as given, blanks included, a three-byte one too.
  for (const std::string& text : {"1.0.0-" + std::string(58, 'a'), " 1.0.0-" + std::string(55, 'b') + "\t\n",
                                  "\xE3\x80\x80" + ("1.0.0-" + std::string(57, 'c')), sixty_four_blanks}) {
    SCOPED_TRACE(text);
    auto accepted = call("mark_pending_shell_update", {{"version", text}});
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(stored().pending_shell_update_version, text);
  }
  // After all the accepted texts, null still clears the marker.
  auto cleared = call("mark_pending_shell_update", {{"version", nullptr}});
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(stored().pending_shell_update_version, std::nullopt);
}

TEST_F(ShellUpdateCommands, WrongArgumentsAreRefusedBeforeAnythingIsRead) {
  // A missing argument for the auto-attempted marker is an argument error, not a no-op.
  auto missing = call("mark_auto_attempted_shell_update", OrderedJson::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("invalid args `version` for command `mark_auto_attempted_shell_update`: "))
      << missing.error();
  // A number is refused where a text or null is expected.
  auto number = call("mark_pending_shell_update", {{"version", 3}});
  ASSERT_FALSE(number.has_value());
  EXPECT_TRUE(number.error().starts_with("invalid args `version` for command `mark_pending_shell_update`: "))
      << number.error();
  // The file was never created, so both refusals came before any load.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ShellUpdateCommands, UnreadableAndUnparsableConfiguration) {
  // With a folder at the file's path, loading fails, and the commands must hit the same error.
  fs::create_directories(file);  // a folder cannot be read as a file
  auto unreadable = store.load();
  ASSERT_FALSE(unreadable.has_value());
  for (const char* name : {"mark_pending_shell_update", "mark_auto_attempted_shell_update"}) {
    auto st = call(name, {{"version", "0.3.0"}});
    ASSERT_FALSE(st.has_value()) << name;
    // The command passes the load error's text on unchanged.
    EXPECT_EQ(st.error(), unreadable.error());  // the read error's text, as it is
  }
  fs::remove(file);
  // Unparsable JSON, unlike an unreadable file, does not fail: the command succeeds and saves the
  // marker with defaults, such as analysis port 8781, for the rest.
  marrowby::testing::write_bytes(file, "{ not json");
  auto st = call("mark_pending_shell_update", {{"version", "0.3.0"}});
  ASSERT_TRUE(st.has_value()) << st.error();
  auto saved = store.load();
  EXPECT_EQ(saved->startup_recovery.pending_shell_update_version, "0.3.0");
  EXPECT_EQ(saved->analysis_port, 8781);
}

TEST_F(ShellUpdateCommands, DownloadPageOpensTheConfiguredHttpsAddressAndTouchesNoFile) {
  // Takes no arguments, answers null and asks the host to open the configured address once.
  auto answer = call("open_download_page", OrderedJson::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(host->opened(), std::vector<std::string>{std::string(kDownloadPageUrl)});
  EXPECT_TRUE(kDownloadPageUrl.starts_with("https://"));
  EXPECT_TRUE(kDownloadPageUrl.ends_with("/download.html"));
  EXPECT_FALSE(fs::exists(file));

  // A failing host open is returned as the command's own error text.
  host->on_open([](const std::string&) -> Status { return fail("no handler for https"); });
  auto refused = call("open_download_page", OrderedJson::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no handler for https");
}

}  // namespace
}  // namespace marrowby::bootstrap
