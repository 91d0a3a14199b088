// The diagnostics bundle: the log rule (skip, empty, whole, tail on a
// character boundary, replaced invalid UTF-8), and the zip file itself as
// other programs read it: Python's zipfile for entries, methods, modes and
// time stamps, `unzip -t` for its integrity; a private folder per export,
// and two exports at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data_root_fixture.h"
#include "diagnostics/bundle.h"

namespace marrowby::diagnostics {
namespace {

using testing::DataRootTest;
using testing::ProgramRun;
using testing::run_program;
namespace fs = std::filesystem;

// What Python's zipfile reads from the archive: per entry its name, method,
// Unix mode, MS-DOS date and time, flags, whether it carries a Zip64 field,
// and its content; the archive's comment.
constexpr const char* kInspect = R"PY(
import json, struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = []
    for i in z.infolist():
        extra, ids = i.extra, []
        while len(extra) >= 4:
            hid, size = struct.unpack('<HH', extra[:4])
            ids.append(hid)
            extra = extra[4 + size:]
        entries.append({'name': i.filename, 'method': i.compress_type, 'mode': i.external_attr >> 16,
                        'date_time': list(i.date_time), 'flags': i.flag_bits, 'zip64': 1 in ids,
                        'content': z.read(i).decode('utf-8')})
    print(json.dumps({'bad': bad, 'comment': z.comment.decode('latin-1'), 'entries': entries}))
)PY";

// Adds the logs folder under home() and a helper that rewrites web-ui.log with the given bytes and
// returns the log rule's entry for it, so the cases of one test reuse the same file.
class BundleTest : public DataRootTest {
 protected:
  fs::path logs() const { return home() / "logs"; }
  std::optional<std::string> entry(const std::string& bytes) {
    write(logs() / "web-ui.log", bytes);
    return bundle_log_entry(env_, logs() / "web-ui.log");
  }
};

TEST_F(BundleTest, LogRuleKeepsSmallLogsAndCutsLargeOnesToTheirTail) {
  // kLogTailBytes is 100000, as the headers show: one byte over the limit reports "100001 bytes
  // total".
  const std::string k100000(kLogTailBytes, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* label;
    std::string content;
    std::string expected;
  };
  // "cut inside": 2 + 3 + 99998 = 100003 bytes, cut at byte 3, where the euro spans bytes 2 to 4,
  // so the tail starts at byte 5 and holds 99998 bytes. "cut before": 1 + 3 + 99997 = 100001
  // bytes, cut at byte 1 where the euro begins, so the tail keeps all 100000 bytes.
  const Case cases[] = {
      {"empty", "", ""},
      {"small", "line one\r\nline two\n", "line one\r\nline two\n"},
      {"exactly the limit", k100000, k100000},
      {"one byte over", "b" + k100000, "... (truncated, 100001 bytes total)\n\n" + k100000},
      // The cut at n - 100000 falls on the euro sign's second byte: the tail
      // starts at the next whole character.
      {"cut inside a character", "xx" + euro + std::string(kLogTailBytes - 2, 'c'),
       "... (truncated, 100003 bytes total)\n\n" + std::string(kLogTailBytes - 2, 'c')},
      {"cut before a character", "x" + euro + std::string(kLogTailBytes - 3, 'd'),
       "... (truncated, 100001 bytes total)\n\n" + euro + std::string(kLogTailBytes - 3, 'd')},
      {"invalid UTF-8 is replaced", "ok \xFF\xFE end\n", "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = entry(c.content);
    ASSERT_TRUE(got.has_value());
    // The size is checked first and the content compared with EXPECT_TRUE, so a failure prints
    // lengths and 80 bytes rather than two strings of about 100 KB.
    EXPECT_EQ(got->size(), c.expected.size());
    EXPECT_TRUE(*got == c.expected) << got->substr(0, 80);
  }
}

// Three outcomes: a missing log gives no entry at all, while a folder with a log's name and a log
// whose read fails each give an entry with empty content.
TEST_F(BundleTest, LogRuleSkipsMissingLogsAndGivesEmptyEntriesForUnreadableOnes) {
  EXPECT_EQ(bundle_log_entry(env_, logs() / "absent.log"), std::nullopt);
  fs::create_directories(logs() / "a-folder.log");
  EXPECT_EQ(bundle_log_entry(env_, logs() / "a-folder.log"), std::optional<std::string>(""));
  write(logs() / "locked.log", "secret");
  // From here on, the env's reads of this path fail with the given system text, though the file
  // exists.
  env_.fail_reads_of(logs() / "locked.log", "Permission denied (os error 13)");
  EXPECT_EQ(bundle_log_entry(env_, logs() / "locked.log"), std::optional<std::string>(""));
}

TEST_F(BundleTest, WhatLiesBeforeTheTailNeitherShowsNorChangesTheCount) {
  // The head is invalid UTF-8: replacing it before cutting would change both
  // the byte count in the header and what the tail holds.
  std::string content(3 * kLogTailBytes, '\xFF');
  // 300000 invalid bytes followed by 100000 'z' bytes: 400000 bytes in all, and the cut falls
  // exactly where the 'z' bytes begin.
  content += std::string(kLogTailBytes, 'z');
  auto got = entry(content);
  ASSERT_TRUE(got.has_value());
  // The header counts the raw 400000 bytes, and the tail is the 'z' run untouched, so the
  // replacing is done only on the tail after the cut.
  EXPECT_EQ(*got, "... (truncated, 400000 bytes total)\n\n" + std::string(kLogTailBytes, 'z'));
}

class BundleArchiveTest : public BundleTest {
 protected:
  // Writes the script into the test folder on each call, runs it with python3 on the archive, and
  // parses its output strictly with key order kept; on failure it records the error and returns an
  // empty value.
  OrderedJson inspect(const fs::path& zip) {
    write(root_ / "inspect.py", kInspect);
    const ProgramRun r = run_program("/usr/bin/python3 " + (root_ / "inspect.py").string() + " " + zip.string());
    EXPECT_EQ(r.status, 0) << r.output;
    auto parsed = parse_strict_ordered_json(r.output);
    EXPECT_TRUE(parsed.has_value()) << r.output;
    return parsed ? *parsed : OrderedJson();
  }
  // Both the exit status and unzip's "No errors detected" line are required, so a listing with
  // warnings still fails.
  void expect_unzip_accepts(const fs::path& zip) {
    const ProgramRun r = run_program("/usr/bin/unzip -t " + zip.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("No errors detected"), std::string::npos) << r.output;
  }
};

TEST_F(BundleArchiveTest, EntriesComeInOrderWithDeflateMode0644AndTheExportTimeInUtc) {
  // FakeEnv's wall clock stands at 2025-01-01 00:00:00 UTC; move it to an odd
  // second to see the two-second resolution.
  env_.advance(std::chrono::hours(13) + std::chrono::minutes(7) + std::chrono::seconds(9));
  write(logs() / "native-audio.log", "audio\n");
  write(logs() / "analysis-api.log", "analysis\n");
  write(logs() / "browser-console.log", "");
  // Five bytes over the limit, so this entry is cut, and its header reports 100005 bytes.
  write(logs() / "web-ui.log", std::string(kLogTailBytes + 5, 'w'));
  const std::string json = "{\n  \"app_version\": \"0.2.9\"\n}";

  auto path = write_bundle(env_, json, logs());
  ASSERT_TRUE(path.has_value()) << path.error();
  expect_unzip_accepts(*path);
  const auto z = inspect(*path);
  EXPECT_TRUE(z["bad"].is_null());
  EXPECT_EQ(z["comment"], "");
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) {
    names.push_back(e["name"]);
    SCOPED_TRACE(e["name"].get<std::string>());
    // Method 8 is deflate in the zip numbering, for every entry, including the empty one.
    EXPECT_EQ(e["method"], 8);
    // The script reads the high 16 bits of the external attributes: 0100644 is the regular-file
    // type bits plus permission 0644.
    EXPECT_EQ(e["mode"], 0100644);
    // The clock was moved 13 h 7 min 9 s; MS-DOS time stores seconds in two-second steps, so the
    // odd 9 is written as 8.
    EXPECT_EQ(dump_compact(e["date_time"]), "[2025,1,1,13,7,8]");
    // Bit 0 of the general-purpose flags marks encryption.
    EXPECT_EQ(e["flags"].get<int>() & 1, 0);  // not encrypted
    // The script looks for an extra field with header id 1; entries this small carry none.
    EXPECT_EQ(e["zip64"], false);
  }
  // The order is fixed by write_bundle: the logs were written in another order and are not sorted
  // by name, and the empty browser-console.log still gets an entry.
  EXPECT_EQ(names, (std::vector<std::string>{"diagnostics.json", "analysis-api.log", "web-ui.log",
                                             "browser-console.log", "native-audio.log"}));
  const auto& entries = z["entries"];
  EXPECT_EQ(entries[0]["content"], json);
  EXPECT_EQ(entries[1]["content"], "analysis\n");
  EXPECT_EQ(entries[2]["content"], "... (truncated, 100005 bytes total)\n\n" + std::string(kLogTailBytes, 'w'));
  EXPECT_EQ(entries[3]["content"], "");
  EXPECT_EQ(entries[4]["content"], "audio\n");
}

// A log replaced by a link to a file of the user's, and a logs folder
// replaced by a link to a folder of theirs: the bundle carries neither.
TEST_F(BundleArchiveTest, LogsAreReadWithoutFollowingALink) {
  // outside lies beside the logs folder; each link below points into it.
  const fs::path outside = root_ / "outside";
  write(outside / "id_ed25519", "PRIVATE KEY");
  write(outside / "web-ui.log", "someone else's");
  write(logs() / "analysis-api.log", "analysis\n");
  // A log name that is a link to a file outside is read as if the log were missing: no entry at
  // all, so the target's bytes never reach the archive.
  fs::create_symlink(outside / "id_ed25519", logs() / "control-plane.log");
  EXPECT_EQ(bundle_log_entry(env_, logs() / "control-plane.log"), std::nullopt);

  auto names_and_contents = [&](const fs::path& zip) {
    std::vector<std::string> out;
    const OrderedJson archive = inspect(zip);
    for (const auto& e : archive["entries"]) {
      out.push_back(e["name"].get<std::string>() + "=" + e["content"].get<std::string>());
    }
    return out;
  };
  auto path = write_bundle(env_, "{}", logs());
  ASSERT_TRUE(path.has_value()) << path.error();
  // The linked control-plane.log is left out while the plain analysis-api.log is kept.
  EXPECT_EQ(names_and_contents(*path),
            (std::vector<std::string>{"diagnostics.json={}", "analysis-api.log=analysis\n"}));

  const fs::path linked_logs = root_ / "linked-logs";
  // Now the logs folder itself is a link to outside, which does hold a web-ui.log, yet the bundle
  // carries only the snapshot.
  fs::create_directory_symlink(outside, linked_logs);
  path = write_bundle(env_, "{}", linked_logs);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(names_and_contents(*path), (std::vector<std::string>{"diagnostics.json={}"}));
}

TEST_F(BundleArchiveTest, TimesTheMsDosFieldsCannotHoldAreStoredAs1980) {
  // A second env whose clock starts before the earliest time the MS-DOS date fields can express.
  testkit::FakeEnv early({}, testkit::FakeClockStart{std::chrono::sys_days(std::chrono::year(1975) / 6 / 1)});
  // TMPDIR is set on this env too, so the bundle lands inside the test folder that TearDown
  // removes.
  early.set_var("TMPDIR", (root_ / "tmp").string());
  auto path = write_bundle(early, "{}", logs());
  ASSERT_TRUE(path.has_value()) << path.error();
  const auto z = inspect(*path);
  ASSERT_EQ(z["entries"].size(), 1u);  // no logs folder: only the snapshot
  EXPECT_EQ(dump_compact(z["entries"][0]["date_time"]), "[1980,1,1,0,0,0]");
}

TEST_F(BundleArchiveTest, EachExportGetsAFreshPrivateFolderAndConcurrentExportsStayApart) {
  // A log twice the limit, so every export cuts the same file at the same time.
  write(logs() / "control-plane.log", std::string(2 * kLogTailBytes, 'c'));
  constexpr int kExports = 4;
  // Each slot starts as a failure, so a thread that never stored its result fails the has_value
  // check below.
  std::vector<Result<fs::path>> paths(kExports, fail(std::string("not run")));
  {
    // The jthreads join when this block ends, so every paths[i] is written before the checks read
    // it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kExports; ++i) {
      threads.emplace_back([&, i] { paths[i] = write_bundle(env_, "{\"n\":" + std::to_string(i) + "}", logs()); });
    }
  }
  std::vector<fs::path> folders;
  for (int i = 0; i < kExports; ++i) {
    ASSERT_TRUE(paths[i].has_value()) << paths[i].error();
    const fs::path folder = paths[i]->parent_path();
    EXPECT_EQ(paths[i]->filename(), "marrowby-diagnostics.zip");
    EXPECT_EQ(folder.parent_path(), root_ / "tmp");
    // Folder name: a fixed prefix, the process id as env_ reports it, a dash, then six more
    // characters.
    const std::string prefix = "marrowby-diagnostics-" + std::to_string(env_.process_id()) + "-";
    EXPECT_TRUE(folder.filename().string().starts_with(prefix)) << folder;
    EXPECT_EQ(folder.filename().string().size(), prefix.size() + 6);
    struct stat st {};
    // lstat, so a link standing where the folder should be would not pass as a directory.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Permission bits 0700: only the owner may enter or list the folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    folders.push_back(folder);
    expect_unzip_accepts(*paths[i]);
    // Each bundle holds its own thread's snapshot, so no two exports wrote into one archive.
    EXPECT_EQ(inspect(*paths[i])["entries"][0]["content"], "{\"n\":" + std::to_string(i) + "}");
  }
  // Sorting puts equal paths side by side, so std::unique returns end() only when all folders
  // differ.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(std::unique(folders.begin(), folders.end()), folders.end()) << "two exports shared a folder";
}

TEST_F(BundleArchiveTest, TheSnapshotIsStoredPrettyWithTextsThatAreNotUtf8Replaced) {
  // One job whose error text carries an invalid UTF-8 byte.
  DiagnosticsSnapshot snapshot;
  snapshot.app_version = "0.2.9";
  snapshot.library.recent_analysis_jobs.push_back(
      {"job-1", "failed", std::nullopt, std::nullopt, std::nullopt, std::string("bad \xFF byte")});
  auto path = write_diagnostics_bundle(env_, snapshot, logs());
  ASSERT_TRUE(path.has_value()) << path.error();
  const auto z = inspect(*path);
  const std::string stored = z["entries"][0]["content"];
  // Parsing the stored text and pretty-printing it again gives the same bytes, so the snapshot was
  // stored in dump_pretty's form.
  EXPECT_EQ(stored, dump_pretty(parse_strict_ordered_json(stored).value()));
  EXPECT_TRUE(stored.starts_with("{\n  \"app_version\": \"0.2.9\",\n")) << stored.substr(0, 80);
  // The invalid byte appears as the UTF-8 replacement sequence inside the stored error message.
  EXPECT_NE(stored.find("\"error_message\": \"bad \xEF\xBF\xBD byte\""), std::string::npos);
}

TEST_F(BundleArchiveTest, AMissingTemporaryFolderIsCreatedWithItsParents) {
  const fs::path temp = root_ / "no-such-folder" / "nor-this";
  env_.set_var("TMPDIR", temp.string());
  auto path = write_bundle(env_, "{}", logs());
  ASSERT_TRUE(path.has_value()) << path.error();
  // The zip sits in its per-export folder directly under the new temp folder.
  EXPECT_EQ(path->parent_path().parent_path(), temp);
  expect_unzip_accepts(*path);
}

TEST_F(BundleArchiveTest, FailuresAnswerTheSystemText) {
  write(root_ / "a-file", "x");
  // The temp path runs through a regular file, so the folder cannot be made; the answer is the OS
  // text with its error number.
  env_.set_var("TMPDIR", (root_ / "a-file" / "tmp").string());
  auto blocked = write_bundle(env_, "{}", logs());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");

  env_.set_var("TMPDIR", (root_ / "tmp").string());
  // Only the archive's file name matches, so the private folder is made and only writing the zip
  // fails, with the given text passed back unchanged.
  env_.fail_writes_to([](const fs::path& p) { return p.filename() == "marrowby-diagnostics.zip"; },
                      "No space left on device (os error 28)");
  auto full = write_bundle(env_, "{}", logs());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace marrowby::diagnostics
