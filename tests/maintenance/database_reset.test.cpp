// The database reset against a slot whose manager runs a real process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "maintenance/fixture.h"
#include "service_manager/start.h"
#include "support/poison_mutex.h"
#include "testkit/files.h"

namespace marrowby::maintenance::testing {

namespace {

using namespace std::chrono_literals;
using service_manager::Service;
using service_manager::ServiceManager;

class DatabaseResetTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    // The stop protocol waits for real processes on the door's clock.
    env_->use_real_clock();
    env_->set_var("MARROWBY_RESOURCE_DIR", (tmp_ / "no-resources").string());
  }

  fs::path db() const { return data_root_ / "db"; }

  // Puts a manager in the slot whose web service is a real, long-running
  // process in its own group, with nothing listening on the analysis port.
  std::uint32_t run_a_service() {
    config::AppConfig cfg;
    cfg.reelhall_home = data_root_;
    auto port = env_->find_free_port();
    EXPECT_TRUE(port);
    cfg.analysis_port = port.value_or(1);
    ServiceManager manager(*env_, cfg, tmp_ / "workspace", tmp_ / "runtime");
    platform::SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"600"};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    auto child = env_->spawn(request);
    EXPECT_TRUE(child) << child.error();
    const std::uint32_t pid = child ? child->id() : 0;
    if (child) {
      manager.service(Service::web).process.emplace(std::move(*child));
      manager.service(Service::web).started_at = env_->monotonic_now();
    }
    auto guard = slot_->lock();
    (*guard)->emplace(std::move(manager));
    return pid;
  }

  // Whether the slot holds a manager, and whether it has processes.
  std::pair<bool, bool> slot_state() {
    auto guard = slot_->lock();
    auto& manager = **guard;
    return {manager.has_value(), manager && manager->has_processes()};
  }
};

TEST_F(DatabaseResetTest, WithoutADatabaseFolderNothingIsStopped) {
  const auto pid = run_a_service();
  auto answer = invoke("reset_database");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 0}}));
  EXPECT_TRUE(env_->process_running(pid));
  EXPECT_EQ(slot_state(), std::make_pair(true, true));
}

TEST_F(DatabaseResetTest, TheServicesAreStoppedAndTheFilesOfTheFolderDeleted) {
  struct Case {
    const char* name;
    bool services;
  };
  for (const Case& c : {Case{"services running", true}, Case{"an empty slot", false}}) {
    fs::remove_all(data_root_);
    fs::remove_all(tmp_ / "outside");
    {
      auto guard = slot_->lock();
      (*guard)->reset();
    }
    const std::uint32_t pid = c.services ? run_a_service() : 0;
    write_bytes(db() / "reel_hall.sqlite3", 4096);
    write_bytes(db() / "reel_hall.sqlite3-wal", 10);
    write_bytes(db() / "sub" / "inner.bin", 3);
    fs::create_directories(db() / "empty");
    write_bytes(tmp_ / "outside" / "keep.bin", 500);
    fs::create_symlink(tmp_ / "outside" / "keep.bin", db() / "link.bin");

    auto answer = invoke("reset_database");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // The link adds nothing: what it names was not freed.
    EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 4106}})) << c.name;
    EXPECT_FALSE(fs::exists(db() / "reel_hall.sqlite3")) << c.name;
    EXPECT_FALSE(fs::exists(db() / "reel_hall.sqlite3-wal")) << c.name;
    EXPECT_FALSE(fs::is_symlink(db() / "link.bin")) << c.name;
    EXPECT_EQ(fs::file_size(tmp_ / "outside" / "keep.bin"), 500u) << c.name;
    EXPECT_EQ(fs::file_size(db() / "sub" / "inner.bin"), 3u) << c.name;
    EXPECT_TRUE(fs::is_directory(db() / "empty")) << c.name;
    if (c.services) {
      EXPECT_FALSE(env_->process_running(pid)) << c.name;
      // The manager stays, without processes: nothing was started again.
      EXPECT_EQ(slot_state(), std::make_pair(true, false)) << c.name;
    } else {
      EXPECT_EQ(slot_state(), std::make_pair(false, false)) << c.name;
    }
  }
}

// A db folder replaced by a link to a folder of the user's: nothing is
// stopped and nothing behind the link is deleted.
TEST_F(DatabaseResetTest, ALinkedDatabaseFolderIsRefusedAndWhatItLeadsToIsUntouched) {
  const auto pid = run_a_service();
  const fs::path outside = tmp_ / "outside" / "Thesis";
  write_bytes(outside / "chapter1.odt", 700);
  write_bytes(outside / "reel_hall.sqlite3", 40);
  fs::create_directories(data_root_);
  fs::create_directory_symlink(outside, db());
  const auto before = testkit::folder_tree(outside);

  auto answer = invoke("reset_database");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to reset the database: " + db().string() +
                                " is a symbolic link, and the reset deletes only files inside the data root. Remove "
                                "the link to reset the database");
  EXPECT_EQ(testkit::folder_tree(outside), before);
  EXPECT_TRUE(fs::is_symlink(db()));
  EXPECT_TRUE(env_->process_running(pid));
  EXPECT_EQ(slot_state(), std::make_pair(true, true));
}

// Another shell holds the data root's services: the reset stops nothing and
// deletes nothing. (tests/app runs the same with two real shells.)
TEST_F(DatabaseResetTest, ADataRootWhoseServicesAnotherShellHoldsIsLeftAlone) {
  const auto pid = run_a_service();
  write_bytes(db() / "reel_hall.sqlite3", 100);
  platform::PosixEnv other_shell;
  auto held = other_shell.lock_file(data_root_ / "services.lock", /*wait=*/false);
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE((*held)->set_note("424242"));

  auto answer = invoke("reset_database");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Failed to reset the database: the local services of this data root are already running in process "
            "424242");
  EXPECT_EQ(fs::file_size(db() / "reel_hall.sqlite3"), 100u);
  EXPECT_TRUE(env_->process_running(pid));

  held->reset();
  answer = invoke("reset_database");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 100}}));
  EXPECT_FALSE(env_->process_running(pid));
}

TEST_F(DatabaseResetTest, AFileThatCouldNotBeDeletedFailsTheResetNamingIt) {
  write_bytes(db() / "reel_hall.sqlite3", 100);
  write_bytes(db() / "held.bin", 7);
  env_->fail_removals_of(db() / "held.bin", "Device or resource busy (os error 16)");
  auto answer = invoke("reset_database");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Failed to delete " + (db() / "held.bin").string() + ": Device or resource busy (os error 16)");
  EXPECT_FALSE(fs::exists(db() / "reel_hall.sqlite3")) << "the others are deleted all the same";
  EXPECT_TRUE(fs::exists(db() / "held.bin"));
}

// A path the reset needs that is of the wrong kind: the answer names it, so
// the user knows what to fix.
TEST_F(DatabaseResetTest, APathOfTheWrongKindIsNamedInTheAnswer) {
  const fs::path lock = data_root_ / "services.lock";
  struct Case {
    const char* name;
    fs::path path;  // what is of the wrong kind
    bool folder;    // a folder where a file belongs, or else a file where a folder belongs
    std::string expected;
    bool stopped;  // whether the services are stopped before the failure
  };
  const Case cases[] = {
      {"a folder in the services lock's place", lock, true,
       "Failed to reset the database: " + lock.string() + ": Is a directory (os error 21)", false},
      {"a file in db's place", db(), false, "Failed to list " + db().string() + ": Not a directory (os error 20)",
       true},
  };
  // The database, and the folder in the lock's place: nothing of either is
  // deleted.
  const auto kept = [&] {
    auto tree = testkit::folder_tree(data_root_);
    std::erase_if(tree, [](const auto& entry) {
      return !entry.first.starts_with("db") && !entry.first.starts_with("services.lock/");
    });
    return tree;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = slot_->lock();
      if (**guard) (void)service_manager::stop_all(***guard);
      (*guard)->reset();
    }
    fs::remove_all(data_root_);
    const auto pid = run_a_service();
    if (c.path != db()) write_bytes(db() / "reel_hall.sqlite3", 100);
    if (c.folder) {
      fs::create_directories(c.path / "inside");
    } else {
      write_bytes(c.path, 100);
    }
    const auto before = kept();
    ASSERT_FALSE(before.empty());

    auto answer = invoke("reset_database");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(kept(), before);
    EXPECT_EQ(env_->process_running(pid), !c.stopped);
  }
}

TEST_F(DatabaseResetTest, APoisonedSlotTouchesNothing) {
  write_bytes(db() / "reel_hall.sqlite3", 100);
  slot_->poison();
  auto answer = invoke("reset_database");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kPoisonedLockText);
  EXPECT_EQ(fs::file_size(db() / "reel_hall.sqlite3"), 100u);
}

TEST_F(DatabaseResetTest, AStartAskedForDuringTheDeletionWaitsUntilItIsOver) {
  write_bytes(db() / "reel_hall.sqlite3", 100);
  write_bytes(db() / "reel_hall.sqlite3-shm", 10);
  ASSERT_TRUE(config::ConfigStore(*env_).load());

  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::atomic<bool> start_read_config{false};
  std::atomic<bool> start_done{false};
  std::thread::id starter;
  std::jthread start;
  env_->fail_reads_of(
      [&](const fs::path& path) {
        if (path.filename() == "desktop-config.json" && std::this_thread::get_id() == starter) {
          start_read_config = true;
          note("start");
        }
        return false;
      },
      "unused");
  env_->fail_removals_of(
      [&](const fs::path& path) {
        if (path.parent_path() != db()) return false;
        note("delete " + path.filename().string());
        if (start.joinable()) return false;
        // The first deletion: a start comes in now, from another task.
        std::mutex started_mutex;
        std::unique_lock started_lock(started_mutex);
        std::condition_variable_any started;
        bool have_id = false;
        start = std::jthread([&] {
          {
            std::lock_guard lock(started_mutex);
            starter = std::this_thread::get_id();
            have_id = true;
          }
          started.notify_all();
          (void)service_manager::start_services(app());
          start_done = true;
        });
        started.wait(started_lock, [&] { return have_id; });
        started_lock.unlock();
        // Either it waits for the reset, or it goes on beside it.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (service_manager::starts_waiting() == 0 && !start_read_config && !start_done &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        EXPECT_FALSE(start_read_config.load()) << "a start ran while the database was being deleted";
        return false;
      },
      "unused");

  auto answer = invoke("reset_database");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 110}}));
  ASSERT_TRUE(start.joinable());
  start.join();
  env_->clear_failures();
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "start") << "the start began only after both deletions";
}

}  // namespace

}  // namespace marrowby::maintenance::testing
