#include "issue_reporting/recent_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "issue_reporting/builders.h"
#include "issue_reporting_sentry/record.h"
#include "test_env.h"
#include "testkit/files.h"

namespace marrowby::issue_reporting {

using testkit::create_folders;
using testkit::read_file;
using testkit::write_file;

namespace {

class RecentEvents : public testing_env::DataRootTest {
 protected:
  IssueEvent event(std::uint64_t t, std::string message = "m") {
    return build_issue_event(
        t, IssueSeverity::error, StartupFailure{"start_all", std::nullopt}, std::move(message), std::nullopt, {},
        RuntimeMetadata{"0.2.9", std::nullopt, "linux", "x86_64", {{"beat_this", false}}}, {}, std::nullopt);
  }
  std::string line(std::uint64_t t) { return encode_issue_event_compact(event(t)).value(); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = read_file(recent_events_path(config())).value_or("");
    for (auto l : split_log_lines(text)) out.emplace_back(l);
    return out;
  }
  // Every name in the issue-reporting folder (no temporary file may stay).
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(issue_reporting_dir(config())))
      names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(RecentEvents, FirstAppendCreatesFolderAndOneLine) {
  auto cfg = config();
  ASSERT_FALSE(std::filesystem::exists(issue_reporting_dir(cfg)));
  append_recent_event(env(), cfg, event(1));
  EXPECT_EQ(read_file(recent_events_path(cfg)).value(), line(1) + "\n");
  auto events = read_recent_events(env(), cfg, 12);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event(1));
}

TEST_F(RecentEvents, KeepsTheNewestFortyEightLines) {
  auto cfg = config();
  for (std::uint64_t t = 1; t <= 49; ++t) append_recent_event(env(), cfg, event(t));
  auto l = lines();
  ASSERT_EQ(l.size(), 48u);
  EXPECT_EQ(l.front(), line(2));
  EXPECT_EQ(l.back(), line(49));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"recent-events.jsonl"});
}

TEST_F(RecentEvents, HandWrittenLongLogIsCutByTheNextAppend) {
  auto cfg = config();
  ASSERT_TRUE(create_folders(issue_reporting_dir(cfg)));
  std::string text;
  for (std::uint64_t t = 1; t <= 100; ++t) text += line(t) + "\r\n";
  ASSERT_TRUE(write_file(recent_events_path(cfg), text));
  append_recent_event(env(), cfg, event(101));
  auto l = lines();
  ASSERT_EQ(l.size(), 48u);
  EXPECT_EQ(l.front(), line(54));
  EXPECT_EQ(l.back(), line(101));
  EXPECT_EQ(read_file(recent_events_path(cfg)).value().find('\r'), std::string::npos);
}

TEST_F(RecentEvents, DamagedLinesAreSkippedButCounted) {
  auto cfg = config();
  ASSERT_TRUE(create_folders(issue_reporting_dir(cfg)));
  std::string text = "not json\n\n" + line(1) + "\n";
  for (std::uint64_t t = 2; t <= 45; ++t) text += line(t) + "\n";
  ASSERT_TRUE(write_file(recent_events_path(cfg), text));  // 47 lines, 45 events
  EXPECT_EQ(read_recent_events(env(), cfg, 100).size(), 45u);
  append_recent_event(env(), cfg, event(46));  // 48 lines: nothing cut
  EXPECT_EQ(lines().front(), "not json");
  append_recent_event(env(), cfg, event(47));  // 49 lines: the damaged line goes
  auto l = lines();
  ASSERT_EQ(l.size(), 48u);
  EXPECT_EQ(l.front(), "");
  auto events = read_recent_events(env(), cfg, 100);
  EXPECT_EQ(events.size(), 47u);
}

TEST_F(RecentEvents, ReadCounts) {
  auto cfg = config();
  EXPECT_TRUE(read_recent_events(env(), cfg, 12).empty());  // no log at all
  for (std::uint64_t t = 1; t <= 5; ++t) append_recent_event(env(), cfg, event(t));
  EXPECT_TRUE(read_recent_events(env(), cfg, 0).empty());
  auto all = read_recent_events(env(), cfg, 12);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().t_unix_seconds, 1u);
  EXPECT_EQ(all.back().t_unix_seconds, 5u);
  auto last = read_recent_events(env(), cfg, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].t_unix_seconds, 5u);
}

TEST_F(RecentEvents, LogThatIsNotUtf8ReadsEmptyAndIsNotCut) {
  auto cfg = config();
  ASSERT_TRUE(create_folders(issue_reporting_dir(cfg)));
  std::string text = "\xFF\xFE\n";
  for (std::uint64_t t = 1; t <= 60; ++t) text += line(t) + "\n";
  ASSERT_TRUE(write_file(recent_events_path(cfg), text));
  EXPECT_TRUE(read_recent_events(env(), cfg, 12).empty());
  append_recent_event(env(), cfg, event(61));
  std::string after = read_file(recent_events_path(cfg)).value();
  EXPECT_EQ(after, text + line(61) + "\n");
}

TEST_F(RecentEvents, LastLineWithoutLineFeedIsReadAndKeptApart) {
  auto cfg = config();
  ASSERT_TRUE(create_folders(issue_reporting_dir(cfg)));
  ASSERT_TRUE(write_file(recent_events_path(cfg), line(1) + "\n" + line(2)));
  EXPECT_EQ(read_recent_events(env(), cfg, 12).size(), 2u);
  append_recent_event(env(), cfg, event(3));
  auto events = read_recent_events(env(), cfg, 12);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].t_unix_seconds, 2u);
  EXPECT_EQ(events[2].t_unix_seconds, 3u);
}

TEST_F(RecentEvents, UnwritableFolderIsIgnored) {
  auto cfg = config();
  // A file where the folder should be: nothing can be created below it.
  ASSERT_TRUE(write_file(issue_reporting_dir(cfg), "in the way"));
  append_recent_event(env(), cfg, event(1));
  EXPECT_TRUE(read_recent_events(env(), cfg, 12).empty());
}

// Whatever the door refuses, the log keeps what it held, no temporary file
// stays behind, and reading answers only what could be read.
TEST_F(RecentEvents, RefusalsOfTheDoorLoseNothing) {
  enum class Refused { kWrites, kRenames, kReads };
  struct Case {
    const char* name;
    Refused refused;
    std::size_t lines_after;  // of the 100-line log after one more append
    std::size_t readable;     // events read back meanwhile
  };
  const Case cases[] = {
      {"writes", Refused::kWrites, 100, 100},
      {"renames", Refused::kRenames, 101, 101},
      {"reads", Refused::kReads, 101, 0},
  };
  const std::string error = "Input/output error (os error 5)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    ASSERT_TRUE(create_folders(issue_reporting_dir(cfg)));
    std::string text;
    for (std::uint64_t t = 1; t <= 100; ++t) text += line(t) + "\n";
    ASSERT_TRUE(write_file(recent_events_path(cfg), text));

    switch (c.refused) {
      case Refused::kWrites: env().fail_writes_to(recent_events_path(cfg), error); break;
      case Refused::kRenames: env().fail_renames_to(recent_events_path(cfg), error); break;
      case Refused::kReads: env().fail_reads_of(recent_events_path(cfg), error); break;
    }
    append_recent_event(env(), cfg, event(101));
    EXPECT_EQ(read_recent_events(env(), cfg, 200).size(), c.readable);
    env().clear_failures();

    auto l = lines();
    ASSERT_EQ(l.size(), c.lines_after);
    EXPECT_EQ(l.front(), line(1));
    EXPECT_EQ(folder_names(), std::vector<std::string>{"recent-events.jsonl"});
    // The next append that the door allows cuts the log as usual.
    append_recent_event(env(), cfg, event(102));
    l = lines();
    ASSERT_EQ(l.size(), 48u);
    EXPECT_EQ(l.back(), line(102));
  }
}

TEST_F(RecentEvents, ConcurrentAppendsLoseNothing) {
  auto cfg = config();
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) append_recent_event(env(), cfg, event(static_cast<std::uint64_t>(w * 100 + i)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_recent_events(env(), cfg, 100).size(), 40u);
  EXPECT_EQ(lines().size(), 40u);
}

// An issue-reporting folder that is a link leads outside the data root: the
// log there is neither appended to, cut back nor read, and recording an
// event still goes on as ever.
TEST_F(RecentEvents, ALinkedFolderIsNeitherWrittenNorRead) {
  auto cfg = config();
  const std::filesystem::path outside = root() / "outside";
  ASSERT_TRUE(create_folders(outside));
  std::string text;
  for (std::uint64_t t = 1; t <= kRecentEventsCapacity; ++t) text += line(t) + "\n";
  ASSERT_TRUE(write_file(outside / "recent-events.jsonl", text));
  ASSERT_TRUE(create_folders(cfg.reelhall_home));
  std::filesystem::create_symlink(outside, issue_reporting_dir(cfg));
  const auto before = testkit::folder_tree(outside);

  append_recent_event(env(), cfg, event(100));
  EXPECT_TRUE(read_recent_events(env(), cfg, 12).empty());
  ::testing::internal::CaptureStderr();
  issue_reporting_sentry::record_issue_event(env(), cfg, "test", event(101));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("dropped startup_failure"), std::string::npos);

  EXPECT_EQ(testkit::folder_tree(outside), before);
  EXPECT_TRUE(std::filesystem::is_symlink(issue_reporting_dir(cfg)));
}

}  // namespace
}  // namespace marrowby::issue_reporting
