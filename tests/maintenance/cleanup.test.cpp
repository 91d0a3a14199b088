// The storage clean-ups: logs, analysis artifacts and the web view's caches.
#include <gtest/gtest.h>

#include <functional>

#include "maintenance/cleanup.h"
#include "maintenance/fixture.h"
#include "testkit/files.h"

namespace marrowby::maintenance::testing {

namespace {

using namespace std::chrono_literals;

class CleanupTest : public MaintenanceTest {
 public:
  fs::path logs() const { return data_root_ / "logs"; }
  fs::path jams() const { return data_root_ / "artifacts" / "jams"; }
  // A folder outside the data root that links point to; what is in it must survive every clean-up.
  fs::path outside() const { return tmp_ / "outside"; }
  fs::path cache_dir() const { return home_ / "cache" / "com.marrowby.desktop" / "webview" / "cache"; }
  fs::path data_dir() const { return home_ / "cache" / "com.marrowby.desktop" / "webview" / "data"; }
};

// One folder clean-up case, run against both targets.
struct FolderCase {
  const char* name;
  // Lays out the target (and what lies beside it) before the call.
  std::function<void(CleanupTest&, const fs::path& target)> setup;
  // The freed_bytes value the command is expected to answer for this case.
  std::uint64_t freed;
  // Checks afterwards, besides "the target is a real, empty folder".
  std::function<void(CleanupTest&, const fs::path& target)> check;
  // The logs refuse a link in their place instead (linked_logs.test.cpp).
  bool artifacts_only = false;
};

// Every case runs against both the logs folder and the jams folder. The data root and outside are
// wiped first, so no case sees files left by another.
TEST_F(CleanupTest, LogsAndArtifactsAreEmptiedAndTheFreedBytesCounted) {
  const FolderCase cases[] = {
      {"missing: created empty", [](CleanupTest&, const fs::path&) {}, 0, {}},
      {"two files and an empty sub-folder",
       [](CleanupTest& t, const fs::path& target) {
         t.write_bytes(target / "a.log", 1000);
         t.write_bytes(target / "b.log", 24);
         fs::create_directories(target / "empty");
       },
       1024,
       {}},
      {"nested folders",
       [](CleanupTest& t, const fs::path& target) {
         t.write_bytes(target / "jam-1" / "peaks" / "p.bin", 300);
         t.write_bytes(target / "jam-1" / "w.json", 12);
       },
       312,
       {}},
      {"a link to a file outside: the link goes, the file stays and adds nothing",
       [](CleanupTest& t, const fs::path& target) {
         t.write_bytes(t.outside() / "keep.bin", 500);
         t.write_bytes(target / "own.bin", 7);
         // Only own.bin's 7 bytes count: the link is removed and the 500-byte file it names stays
         // whole.
         fs::create_symlink(t.outside() / "keep.bin", target / "link.bin");
       },
       7, [](CleanupTest& t, const fs::path&) { EXPECT_EQ(fs::file_size(t.outside() / "keep.bin"), 500u); }},
      {"a link to a folder outside inside the target: never entered",
       [](CleanupTest& t, const fs::path& target) {
         t.write_bytes(t.outside() / "deep" / "keep.bin", 40);
         fs::create_directories(target / "sub");
         // A directory link below the target is removed without being descended, so nothing behind
         // it is counted or deleted.
         fs::create_directory_symlink(t.outside() / "deep", target / "sub" / "into");
       },
       0, [](CleanupTest& t, const fs::path&) { EXPECT_EQ(fs::file_size(t.outside() / "deep" / "keep.bin"), 40u); }},
      {"the target itself a link to a folder outside: the link goes, the folder's contents stay",
       [](CleanupTest& t, const fs::path& target) {
         t.write_bytes(t.outside() / "theirs" / "keep.bin", 64);
         fs::create_directories(target.parent_path());
         // The target is itself a link. It is run for the artifacts only, because the logs refuse
         // a link in their place.
         fs::create_directory_symlink(t.outside() / "theirs", target);
       },
       0, [](CleanupTest& t, const fs::path&) { EXPECT_EQ(fs::file_size(t.outside() / "theirs" / "keep.bin"), 64u); },
       true},
  };
  for (const fs::path& which : {logs(), jams()}) {
    const std::string command = which == logs() ? "cleanup_logs" : "cleanup_analysis_artifacts";
    for (const auto& c : cases) {
      // Cases marked artifacts_only are skipped for the logs.
      if (c.artifacts_only && which == logs()) continue;
      fs::remove_all(data_root_);
      fs::remove_all(outside());
      c.setup(*this, which);
      auto answer = invoke(command);
      ASSERT_TRUE(answer) << command << ", " << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", c.freed}})) << command << ", " << c.name;
      // Afterwards the target must be a real, empty folder, not the link it may have been.
      EXPECT_FALSE(fs::is_symlink(which)) << command << ", " << c.name;
      EXPECT_TRUE(fs::is_directory(which)) << command << ", " << c.name;
      EXPECT_TRUE(fs::is_empty(which)) << command << ", " << c.name;
      if (c.check) c.check(*this, which);
    }
  }
}

TEST_F(CleanupTest, ALinkedArtifactsFolderIsNotFollowed) {
  write_bytes(outside() / "jams" / "jam-1" / "p.bin", 80);
  write_bytes(outside() / "exports" / "song.wav", 9);
  fs::create_directories(data_root_);
  // With the artifacts folder's parent level a link, nothing behind it may be deleted. Afterwards
  // artifacts is a real folder holding an empty jams.
  fs::create_directory_symlink(outside(), data_root_ / "artifacts");
  auto answer = invoke("cleanup_analysis_artifacts");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 0}}));
  EXPECT_EQ(fs::file_size(outside() / "jams" / "jam-1" / "p.bin"), 80u);
  EXPECT_EQ(fs::file_size(outside() / "exports" / "song.wav"), 9u);
  EXPECT_TRUE(fs::is_directory(jams()) && !fs::is_symlink(data_root_ / "artifacts"));
}

TEST_F(CleanupTest, FolderCleanUpsAnswerTheSystemTextOfTheirFailures) {
  // A file where the folder belongs, or where one of its parents belongs:
  // what mkdir says of it; the file stays.
  write_bytes(logs(), 5);
  auto blocked = invoke("cleanup_logs");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
  EXPECT_EQ(read(logs()), "xxxxx");
  write_bytes(data_root_ / "artifacts", 4);
  auto parent_blocked = invoke("cleanup_analysis_artifacts");
  ASSERT_FALSE(parent_blocked);
  EXPECT_EQ(parent_blocked.error(), "File exists (os error 17)");
  EXPECT_EQ(read(data_root_ / "artifacts"), "xxxx");

  // An entry that cannot be deleted ends the work with the system's text.
  fs::remove(logs());
  write_bytes(logs() / "held.log", 10);
  // A failed removal ends the clean-up with that failure's text, and the file remains.
  env_->fail_removals_of(logs() / "held.log", "Device or resource busy (os error 16)");
  auto held = invoke("cleanup_logs");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Device or resource busy (os error 16)");
  EXPECT_TRUE(fs::exists(logs() / "held.log"));
}

TEST_F(CleanupTest, MoreWrittenDuringTheCleanUpThanDeletedAnswersZero) {
  write_bytes(logs() / "a.log", 10);
  // The predicate never fails a removal. Its only effect is to write 5000 bytes to late.log while
  // a.log is removed.
  env_->fail_removals_of(
      [&](const fs::path& path) {
        if (path == logs() / "a.log") write_bytes(logs() / "late.log", 5000);
        return false;
      },
      "unused");
  auto answer = invoke("cleanup_logs");
  ASSERT_TRUE(answer) << answer.error();
  // Freeing 10 bytes while 5000 are added would give a count below zero; the expected answer is 0.
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 0}}));
}

// The three service logs must be emptied but kept as files, while browser-console.log is deleted.
// All 1000 bytes count as freed.
TEST_F(CleanupTest, ServiceLogsAreEmptiedInPlaceAndOtherLogsDeleted) {
  write_bytes(logs() / "analysis-api.log", 100);
  write_bytes(logs() / "control-plane.log", 200);
  write_bytes(logs() / "web-ui.log", 300);
  write_bytes(logs() / "browser-console.log", 400);
  auto answer = invoke("cleanup_logs");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 1000}}));
  for (const char* name : {"analysis-api.log", "control-plane.log", "web-ui.log"}) {
    ASSERT_TRUE(fs::is_regular_file(logs() / name)) << name;
    EXPECT_EQ(fs::file_size(logs() / name), 0u) << name;
  }
  EXPECT_FALSE(fs::exists(logs() / "browser-console.log"));
}

TEST_F(CleanupTest, TheWebViewsDiskCachesAreDeletedAndItsDataNeverTouched) {
  struct Case {
    const char* name;
    std::function<void(CleanupTest&)> setup;
    std::uint64_t freed;
  };
  const Case cases[] = {
      {"no cache at all", [](CleanupTest&) {}, 0},
      {"only the network cache",
       [](CleanupTest& t) { t.write_bytes(t.cache_dir() / "WebKitCache" / "v1" / "r", 5000); }, 5000},
      {"both caches",
       [](CleanupTest& t) {
         t.write_bytes(t.cache_dir() / "WebKitCache" / "a", 100);
         t.write_bytes(t.cache_dir() / "applications" / "b", 20);
       },
       120},
      {"a cache that is a plain file counts its length",
       [](CleanupTest& t) { t.write_bytes(t.cache_dir() / "WebKitCache", 77); }, 77},
      {"a linked cache folder: the link goes, what it names stays",
       [](CleanupTest& t) {
         t.write_bytes(t.outside() / "elsewhere" / "keep", 900);
         fs::create_directories(t.cache_dir());
         fs::create_directory_symlink(t.outside() / "elsewhere", t.cache_dir() / "WebKitCache");
       },
       0},
      {"a cache that cannot be deleted adds nothing",
       [](CleanupTest& t) {
         t.write_bytes(t.cache_dir() / "WebKitCache" / "a", 100);
         t.write_bytes(t.cache_dir() / "applications" / "b", 20);
         // A cache that cannot be removed adds nothing. The applications cache still counts its 20
         // bytes and the call succeeds.
         t.env_->fail_removals_of(t.cache_dir() / "WebKitCache", "Permission denied (os error 13)");
       },
       20},
  };
  // Each case starts from a wiped cache and no removal failures, with window-state and
  // hsts-storage.sqlite put back. Those two must survive, since only WebKitCache and applications
  // are removed.
  for (const auto& c : cases) {
    fs::remove_all(home_ / "cache");
    fs::remove_all(outside());
    env_->clear_failures();
    write_bytes(data_dir() / "localstorage" / "window-state", 33);
    write_bytes(cache_dir() / "hsts-storage.sqlite", 11);
    c.setup(*this);
    auto answer = invoke("cleanup_webview_cache");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", c.freed}})) << c.name;
    EXPECT_EQ(fs::file_size(data_dir() / "localstorage" / "window-state"), 33u) << c.name;
    EXPECT_EQ(fs::file_size(cache_dir() / "hsts-storage.sqlite"), 11u) << c.name;
    if (fs::exists(outside() / "elsewhere")) {
      EXPECT_EQ(fs::file_size(outside() / "elsewhere" / "keep"), 900u) << c.name;
    }
  }
  env_->clear_failures();
  // After the last case, the WebKitCache whose removal failed is still there.
  EXPECT_TRUE(fs::exists(cache_dir() / "WebKitCache")) << "the failed deletion left it";
  // With neither HOME nor XDG_CACHE_HOME set, no cache folder can be found, and the call still
  // succeeds with 0.
  env_->unset_var("HOME");
  env_->unset_var("XDG_CACHE_HOME");
  auto homeless = invoke("cleanup_webview_cache");
  ASSERT_TRUE(homeless) << homeless.error();
  EXPECT_EQ(*homeless, (OrderedJson{{"freed_bytes", 0}}));
}

// A link at any level above the caches, to a folder of the user's that holds
// folders named like the caches: nothing is deleted behind it.
TEST_F(CleanupTest, TheWebViewCachesAreNeverDeletedThroughALinkedFolderAboveThem) {
  const fs::path app_folder = home_ / "cache" / "com.marrowby.desktop";
  const fs::path user_folder = outside() / "Projects";
  struct Case {
    const char* name;
    fs::path link;
  };
  // Each case puts a link in place of a different level above the caches.
  const Case cases[] = {
      {"the application's cache folder", app_folder},
      {"its web-view folder", app_folder / "webview"},
      {"the cache folder", cache_dir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "cache");
    fs::remove_all(outside());
    // The user's folder holds what the caches would be found as through
    // the link, whichever level it replaces.
    const fs::path below = cache_dir().lexically_relative(c.link);
    for (const char* cache : {"WebKitCache", "applications"}) {
      write_bytes(user_folder / below / cache / "work.doc", 250);
    }
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(user_folder, c.link);
    // A snapshot of the user's folder, compared after the call so that any deletion or change
    // shows up.
    const auto before = testkit::folder_tree(user_folder);

    auto answer = invoke("cleanup_webview_cache");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 0}}));
    EXPECT_EQ(testkit::folder_tree(user_folder), before);
    // The link itself must also remain.
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
}

}  // namespace

}  // namespace marrowby::maintenance::testing
