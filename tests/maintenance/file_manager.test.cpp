// Revealing the device file in the file manager over a real session bus: a
// private dbus-daemon, and a stand-in file manager on it that owns
// org.freedesktop.FileManager1 and answers ShowItems as a test tells it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "maintenance/device_file.h"
#include "maintenance/fixture.h"

namespace marrowby::maintenance::testing {

namespace {

using namespace std::chrono_literals;

// Introspection data for the one method served, ShowItems, which takes an array of URIs and a
// startup id; on_call unpacks exactly this "(as&s)" shape.
constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// Owns org.freedesktop.FileManager1 on the bus at `address` from its own
// thread and main loop until destroyed.
class StandInFileManager {
 public:
  // Blocks until run() has tried to connect and own the name, so ready() no longer changes once
  // the constructor returns.
  StandInFileManager(std::string address, bool refuse) : address_(std::move(address)), refuse_(refuse) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_.has_value(); });
  }
  // The quit is queued on the thread's own context because the loop runs there; join then waits
  // for run() to close the connection and free its objects.
  ~StandInFileManager() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  // False when connecting, registering or owning the name failed.
  bool ready() const { return ready_.value_or(false); }
  // Returns a copy taken under the lock, since on_call appends from the bus thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<StandInFileManager*>(self_pointer);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "&s" borrows the id from parameters, while "as" yields an iterator that has to be freed
    // below.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string call = std::string(method) + " [" + startup + "]";
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) call += std::string(" ") + uri;
    g_variant_iter_free(uris);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
    }
    // refuse_ picks between a D-Bus error reply and an empty success reply, the two answers the
    // test cases compare.
    if (self->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Makes a new context the thread default before connecting, so the connection's callbacks,
  // on_call among them, are dispatched by this thread's loop.
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bool ok = false;
    // The message-bus flag makes the connection register with the bus, which RequestName needs.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // On any failure ok stays false, but the loop still runs so the destructor's quit has
    // something to stop.
    if (connection && node) {
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      const guint id = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (owned) {
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        ok = id != 0 && reply == 1;  // the primary owner
        g_variant_unref(owned);
      }
    }
    {
      // Setting ready_ under the lock and then notifying wakes the waiting constructor.
      std::lock_guard lock(mutex_);
      ready_ = ok;
    }
    changed_.notify_all();
    // Serves calls until the destructor's quit; everything below releases what was made above, in
    // reverse order.
    g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_;
  bool refuse_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> ready_;
  std::vector<std::string> calls_;
};

// Uses the real clock and opener, puts the device in a folder with a blank, swaps the opener for a
// recording script and starts a private bus for each test.
class FileManagerTest : public MaintenanceTest {
 public:
  void SetUp() override {
    MaintenanceTest::SetUp();
    env_->use_real_clock();
    env_->use_real_opener();
    // A blank in the folder, as in an installation folder with one.
    resources_ = tmp_ / "res with blank";
    write_bytes(resources_ / "Producer_Pal.amxd", 1'000'000);
    env_->set_var("MARROWBY_RESOURCE_DIR", resources_.string());

    fs::create_directories(tmp_ / "bin");
    // The script writes its first argument plus a newline to $RECORD, so a test can see what was
    // opened and tell a finished write by the newline.
    ASSERT_TRUE(env_->write_file(tmp_ / "bin" / "record-opener", "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$RECORD\"\n"));
    // owner_all includes the execute bit the opener needs.
    fs::permissions(tmp_ / "bin" / "record-opener", fs::perms::owner_all);
    env_->set_var("MARROWBY_OPENER", (tmp_ / "bin" / "record-opener").string());
    env_->set_var("RECORD", record().string());

    const fs::path socket = tmp_ / "bus";
    // A session bus on a socket under tmp_ with EXTERNAL authentication and a policy that lets any
    // client own any name, which the file-manager object needs.
    ASSERT_TRUE(env_->write_file(tmp_ / "bus.conf",
                                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path=" +
                                     socket.string() +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n"));
    // --nofork keeps the daemon as the spawned child, so TearDown can terminate and wait for it.
    platform::SpawnRequest request;
    request.program = "dbus-daemon";
    request.arguments = {"--config-file=" + (tmp_ / "bus.conf").string(), "--nofork", "--nopidfile"};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    auto daemon = env_->spawn(request);
    ASSERT_TRUE(daemon) << "dbus-daemon (package dbus-daemon): " << daemon.error();
    daemon_.emplace(std::move(*daemon));
    // The socket exists only once the daemon listens; connecting earlier would fail.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << "the bus never listened";
    address_ = "unix:path=" + socket.string();
    env_->set_var("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  // Waits for the daemon to exit before the base TearDown runs.
  void TearDown() override {
    if (daemon_) {
      (void)daemon_->terminate();
      (void)eventually([&] {
        auto done = daemon_->try_wait();
        return done && done->exited;
      });
    }
    MaintenanceTest::TearDown();
  }

  fs::path record() const { return tmp_ / "opened.txt"; }

  fs::path resources_;
  std::string address_;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(FileManagerTest, TheAnswerOfTheFileManagerDecides) {
  // The blank in the folder name must reach the file manager escaped as %20.
  const std::string uri = "file://" + tmp_.string() + "/res%20with%20blank/Producer_Pal.amxd";
  struct Case {
    const char* name;
    std::optional<bool> file_manager;  // none: nobody owns the name; else whether it refuses
    bool bus;
    std::optional<std::string> opener;  // MARROWBY_OPENER other than the recording one
    std::string expected_error;         // empty: null
    bool folder_opened;
  };
  // Only when nobody owns the name, or there is no bus, is the folder opened; a refusal fails with
  // kProducerPalRevealFailed and opens nothing.
  const Case cases[] = {
      {"the file manager shows it", false, true, std::nullopt, "", false},
      {"the file manager refuses", true, true, std::nullopt, kProducerPalRevealFailed, false},
      {"no file manager on the bus: the folder is opened", std::nullopt, true, std::nullopt, "", true},
      {"no session bus: the folder is opened", std::nullopt, false, std::nullopt, "", true},
      {"nobody answers and the opener is missing", std::nullopt, true, (tmp_ / "bin" / "none").string(),
       "Failed to open " + resources_.string() + ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    // Cleared each round so a record left by an earlier case is not counted.
    fs::remove(record());
    if (c.bus) {
      env_->set_var("DBUS_SESSION_BUS_ADDRESS", address_);
    } else {
      env_->unset_var("DBUS_SESSION_BUS_ADDRESS");
    }
    // Set every round because the last case swaps in a missing opener.
    env_->set_var("MARROWBY_OPENER", c.opener.value_or((tmp_ / "bin" / "record-opener").string()));
    // Scoped to the iteration, so its destructor drops the name before the next case.
    std::optional<StandInFileManager> file_manager;
    if (c.file_manager) {
      file_manager.emplace(address_, *c.file_manager);
      ASSERT_TRUE(file_manager->ready()) << c.name;
    }
    auto answer = invoke("reveal_producer_pal_amxd");
    if (c.expected_error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, nullptr) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.expected_error) << c.name;
    }
    if (file_manager) {
      // One call, with an empty startup id and the single escaped URI.
      EXPECT_EQ(file_manager->calls(), std::vector<std::string>{"ShowItems [] " + uri}) << c.name;
    }
    if (c.folder_opened) {
      // Polled, since the command may answer before the script has written; the trailing newline
      // shows the write is complete.
      ASSERT_TRUE(eventually([&] { return fs::exists(record()) && read(record()).ends_with("\n"); })) << c.name;
      EXPECT_EQ(read(record()), resources_.string() + "\n") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(record())) << c.name << ": the opener ran";
    }
  }
}

}  // namespace

}  // namespace marrowby::maintenance::testing
