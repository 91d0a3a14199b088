// The framed web UI's console log and the logs folder command.
#include <gtest/gtest.h>

#include <regex>

#include "maintenance/browser_log.h"
#include "maintenance/fixture.h"
#include "support/text.h"

namespace marrowby::maintenance::testing {

namespace {

using namespace std::chrono_literals;

// Each record is expected to be "[stamp] [level] message\n". A CR or LF inside the level or the
// message is written as a backslash escape, so no value can begin a record of its own.
TEST(BrowserLogRecord, EveryCallIsOneLineWithItsBreaksEscaped) {
  struct Case {
    const char* name;
    std::string level;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "warn", "hi", "[T] [warn] hi\n"},
      {"empty level and message", "", "", "[T] [] \n"},
      {"line feeds in the message", "log", "a\nb\n", "[T] [log] a\\nb\\n\n"},
      {"a forged record in the level", "x\r\n[2020-01-01 00:00:00.000] [error]", "m",
       "[T] [x\\r\\n[2020-01-01 00:00:00.000] [error]] m\n"},
      {"other bytes untouched", "info", "tab\there \"quoted\" \xC3\xA9", "[T] [info] tab\there \"quoted\" \xC3\xA9\n"},
  };
  // Streaming the case name makes a failure say which case broke.
  for (const auto& c : cases) EXPECT_EQ(browser_log_record("T", c.level, c.message), c.expected) << c.name;
}

TEST(BrowserLogRecord, ALongRecordIsCutAtACharacterBoundaryAndNeverInsideAnEscape) {
  struct Case {
    const char* name;
    std::string message;
  };
  // Escaped line feeds double in size. A leading "b" moves each two-byte escape to odd offsets, so
  // the cut can land between an escape's two bytes.
  const Case cases[] = {
      {"ascii", std::string(40000, 'a')},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"line feeds only", std::string(20000, '\n')},
      {"odd offset of line feeds", "b" + std::string(20000, '\n')},
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  for (const auto& c : cases) {
    const std::string record = browser_log_record("2026-01-01 00:00:00.000", "log", c.message);
    // size() - 1 leaves out the final line feed. That line must fit within kBrowserLogLineLimit
    // and be no more than 8 bytes short of it.
    EXPECT_LE(record.size() - 1, kBrowserLogLineLimit) << c.name;
    EXPECT_GT(record.size(), kBrowserLogLineLimit - 8) << c.name;
    EXPECT_EQ(record.back(), '\n') << c.name;
    // Exactly one raw line feed shows that none from the message survived unescaped.
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << c.name;
    // Valid UTF-8 shows the cut did not split a two-byte character.
    EXPECT_TRUE(is_valid_utf8(record)) << c.name;
    // The body is the record without its final line feed and the ellipsis marker, and the marker
    // must sit directly before that line feed.
    const std::string body = record.substr(0, record.size() - 1 - ellipsis.size());
    EXPECT_EQ(record.substr(body.size(), ellipsis.size()), ellipsis) << c.name;
    std::size_t trailing = 0;
    while (trailing < body.size() && body[body.size() - 1 - trailing] == '\\') ++trailing;
    EXPECT_EQ(trailing % 2, 0u) << c.name << ": a lone backslash of a cut escape";
  }
  // Backslashes are written as they are: one before a line feed's escape
  // must not leave that escape's first half at the cut, whatever its offset.
  for (const std::string lead : {"", "b", "bb"}) {
    std::string message = lead;
    std::string whole = "[2026-01-01 00:00:00.000] [log] " + lead;
    for (int i = 0; i < 6000; ++i) {
      message += "\\\n";
      whole += "\\\\n";
    }
    const std::string record = browser_log_record("2026-01-01 00:00:00.000", "log", message);
    const std::string body = record.substr(0, record.size() - 1 - ellipsis.size());
    // The body must be a prefix of the whole escaped record, so the cut only drops bytes from the
    // end.
    ASSERT_EQ(whole.substr(0, body.size()), body) << lead.size();
    // A body may end in a literal backslash, but not in one whose next byte in the whole record is
    // the n of a line-feed escape.
    EXPECT_FALSE(body.ends_with('\\') && whole[body.size()] == 'n') << lead.size() << ": half an escape at the cut";
  }
  // The header "[T] [l] " is 8 bytes long. A message of limit minus 8 bytes gives a line of
  // exactly kBrowserLogLineLimit bytes, which must be kept whole with no marker.
  const std::string fits(kBrowserLogLineLimit - std::string("[T] [l] ").size(), 'z');
  EXPECT_EQ(browser_log_record("T", "l", fits), "[T] [l] " + fits + "\n") << "a record of exactly the limit is kept";
}

class BrowserLogTest : public MaintenanceTest {
 protected:
  fs::path log_file() const { return data_root_ / "logs" / kBrowserLogName; }
};

TEST_F(BrowserLogTest, TheFirstCallCreatesTheFolderAndOneRecordStampedWithTruncatedMilliseconds) {
  // With 999.9 ms gone by, the stamp must read .999, so the extra 0.9 ms is truncated rather than
  // rounded up to the next second.
  env_->advance(999'900us);  // 0.9999 s past a full second
  auto answer = invoke("log_browser_event", {{"level", "warn"}, {"message", "a\nb"}});
  ASSERT_TRUE(answer) << answer.error();
  // The command answers JSON null when it succeeds.
  EXPECT_EQ(*answer, nullptr);
  const std::string text = read(log_file());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:00\.999\] \[warn\] a\\nb\n)"))) << text;

  // A second call with an empty level and message must append after the first record, not rewrite
  // it.
  ASSERT_TRUE(invoke("log_browser_event", {{"level", ""}, {"message", ""}}));
  const std::string both = read(log_file());
  EXPECT_TRUE(both.starts_with(text)) << "the earlier record stays as it was";
  EXPECT_TRUE(both.ends_with("] [] \n")) << both;
}

TEST_F(BrowserLogTest, ArgumentAndConfigurationFailuresWriteNothing) {
  auto missing = invoke("log_browser_event", {{"message", "m"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `level` for command `log_browser_event`: command log_browser_event missing required key "
            "level");
  // A number given for level is refused, just as a missing key is.
  EXPECT_FALSE(invoke("log_browser_event", {{"level", 3}, {"message", "m"}}));

  // The config file exists but cannot be read. The error carries the system's text, and the logs
  // folder must not have been created.
  write_bytes(data_root_ / "desktop-config.json", 10);
  env_->fail_reads_of(data_root_ / "desktop-config.json", "Permission denied (os error 13)");
  auto unloadable = invoke("log_browser_event", {{"level", "l"}, {"message", "m"}});
  ASSERT_FALSE(unloadable);
  EXPECT_NE(unloadable.error().find("Permission denied (os error 13)"), std::string::npos) << unloadable.error();
  EXPECT_FALSE(fs::exists(data_root_ / "logs"));
}

TEST_F(BrowserLogTest, AFileThatCannotBeOpenedLosesTheRecordButTheCallSucceeds) {
  // A folder at the file's path makes the open fail. The record is dropped, yet the call still
  // answers null.
  fs::create_directories(log_file());  // a folder in the file's place
  auto answer = invoke("log_browser_event", {{"level", "l"}, {"message", "m"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(fs::is_directory(log_file()));
}

TEST_F(BrowserLogTest, AFilePastItsBoundIsCutBackToItsLastWholeRecords) {
  // Records of 100 bytes each, a little over the bound.
  const std::string record = "[2026-01-01 00:00:00.000] [log] " + std::string(67, 'o') + "\n";
  // The header is 32 bytes, plus 67 letters plus the LF, which gives 100.
  ASSERT_EQ(record.size(), 100u);
  std::string filler;
  filler.reserve(kBrowserLogCutAt + record.size());
  while (filler.size() <= kBrowserLogCutAt) filler += record;
  fs::create_directories(log_file().parent_path());
  ASSERT_TRUE(env_->write_file(log_file(), filler));

  ASSERT_TRUE(invoke("log_browser_event", {{"level", "last"}, {"message", "one"}}));
  const std::string text = read(log_file());
  // After the append, the file fits in kBrowserLogKeep and is within two records of it, so only
  // whole records from the end are kept.
  EXPECT_LE(text.size(), kBrowserLogKeep);
  EXPECT_GT(text.size(), kBrowserLogKeep - 2 * record.size());
  EXPECT_TRUE(text.starts_with("[2026-01-01 00:00:00.000] [log] ")) << "the kept part starts at a whole record";
  EXPECT_TRUE(text.ends_with("] [last] one\n"));

  // Below the bound nothing is cut.
  const auto size = text.size();
  // Once the file is under the bound, a new record only appends, so the size grows.
  ASSERT_TRUE(invoke("log_browser_event", {{"level", "l"}, {"message", "m"}}));
  EXPECT_GT(read(log_file()).size(), size);
}

TEST_F(BrowserLogTest, OpenLogsFolderCreatesTheFolderAndOpensIt) {
  auto answer = invoke("open_logs_folder");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(fs::is_directory(data_root_ / "logs"));
  // host_->opened() lists the targets handed to the opener; the folder is created before it is
  // opened.
  EXPECT_EQ(host_->opened(), std::vector<std::string>{(data_root_ / "logs").string()});
}

TEST_F(BrowserLogTest, OpenLogsFolderAnswersTheSystemTextOrTheOpenersText) {
  // A three-byte file where the folder belongs makes creation fail with error 17. The opener is
  // never called and the file keeps its bytes.
  write_bytes(data_root_ / "logs", 3);  // a file where the folder belongs
  auto blocked = invoke("open_logs_folder");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
  EXPECT_TRUE(host_->opened().empty());
  EXPECT_EQ(read(data_root_ / "logs"), "xxx");

  fs::remove(data_root_ / "logs");
  // When the opener fails, its own text is the command's error, passed on unchanged.
  host_->on_open([](const std::string& target) -> Status { return fail("Failed to open " + target + ": boom"); });
  auto refused = invoke("open_logs_folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to open " + (data_root_ / "logs").string() + ": boom");
}

}  // namespace

}  // namespace marrowby::maintenance::testing
