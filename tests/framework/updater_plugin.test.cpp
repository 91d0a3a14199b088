// The page's `updater` operations over a headless host: the check's answer,
// the download's progress events on the page's channel, and the refusals.
#include "framework/updater_plugin.h"

#include <gtest/gtest.h>

#include "framework/headless_host.h"
#include "shell_update/update_fixture.h"

namespace marrowby::framework {
namespace {

namespace fs = std::filesystem;
using shell_update::testing::archive_of;
using shell_update::testing::release_entries;

// Builds on the update fixture. It installs the updater operations into ops from a config naming
// the fixture server's endpoint and key, then wraps a headless host that records emitted events in
// an AppHandle.
class UpdaterPlugin : public shell_update::testing::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // The executable sits inside versions/0.2.9/bin, the managed layout an install needs; the
    // refusal test later moves it out.
    env->set_executable_path(versions / "0.2.9" / "bin" / "marrowby-desktop");
    AppContext context;
    context.config.version = "0.2.9";
    context.config.plugins["updater"] = {{"endpoints", {server.endpoint_template()}},
                                         {"pubkey", key_->public_key_base64()}};
    // Installation fills ops before the host and app exist; call only looks operations up in that
    // table afterwards.
    updater_plugin().install(ops, context);
    host = std::make_shared<HeadlessHost>(env);
    app = std::make_unique<AppHandle>(host, std::make_shared<StateMap>());
  }

  // An unknown operation name is returned as a failure, not dereferenced; each call wraps its
  // arguments in Args with the operation's name.
  Result<OrderedJson> call(std::string_view op, OrderedJson args) {
    const auto* fn = ops.find(op);
    if (fn == nullptr) return fail("no operation " + std::string(op));
    return (*fn)(Args(std::string(op), std::move(args)), *app);
  }
  // Keeps only the events emitted on one channel, in the order the host recorded them.
  std::vector<OrderedJson> events_on(const std::string& channel) const {
    std::vector<OrderedJson> out;
    for (const auto& [name, payload] : host->events())
      if (name == channel) out.push_back(payload);
    return out;
  }

  CommandTable ops;
  std::shared_ptr<HeadlessHost> host;
  std::unique_ptr<AppHandle> app;
};

TEST_F(UpdaterPlugin, CheckThenDownloadAndInstallReportsProgressOnThePagesChannel) {
  // With nothing offered yet, the check answers null.
  EXPECT_EQ(call(ops::kUpdaterCheck, OrderedJson::object()), OrderedJson(nullptr));  // no update offered

  const std::string archive = archive_of(release_entries("0.3.0"));
  server.offer(release("0.3.0", archive));
  auto found = call(ops::kUpdaterCheck, {{"timeout", 5000}});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->is_object()) << found->dump();
  EXPECT_EQ((*found)["version"], "0.3.0");
  EXPECT_EQ((*found)["currentVersion"], "0.2.9");
  EXPECT_EQ((*found)["notes"], "Bug fixes and improvements.");
  EXPECT_EQ((*found)["date"], "2025-01-01T00:00:00Z");

  // Progress channels must start with kUpdaterProgressPrefix; the "7" suffix carries no meaning.
  const std::string channel = std::string(kUpdaterProgressPrefix) + "7";
  // The rid from the check's answer ties the download to the update that check found.
  auto installed = call(ops::kUpdaterDownloadAndInstall, {{"rid", (*found)["rid"]}, {"channel", channel}});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(installed->is_null());

  auto events = events_on(channel);
  // At least Started, one Progress and Finished. Everything between the first and last event must
  // be Progress, and their chunkLength values must add up to the archive's size.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (OrderedJson{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(events.back(), (OrderedJson{{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress") << events[i].dump();
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, archive.size());
  // The install switched the current version while keeping the running one on disk.
  EXPECT_EQ(current(), "0.3.0");
  // The running version stays beside the new one.
  EXPECT_TRUE(fs::exists(versions / "0.2.9" / "bin" / "marrowby-desktop"));
}

TEST_F(UpdaterPlugin, DownloadsAreRefusedWithoutAKnownUpdateAPageChannelOrAManagedInstall) {
  server.offer(release("0.3.0", archive_of(release_entries("0.3.0"))));
  auto found = call(ops::kUpdaterCheck, OrderedJson::object());
  ASSERT_TRUE(found.has_value() && found->is_object());
  const OrderedJson rid = (*found)["rid"];
  const std::string channel = std::string(kUpdaterProgressPrefix) + "1";

  // A channel outside the progress prefix is refused, and the message names the expected prefix.
  auto wrong_channel = call(ops::kUpdaterDownloadAndInstall, {{"rid", rid}, {"channel", "marrowby://startup-step"}});
  ASSERT_FALSE(wrong_channel.has_value());
  EXPECT_NE(wrong_channel.error().find("expected a name beginning with framework://updater-progress/"),
            std::string::npos)
      << wrong_channel.error();

  // 999 was returned by no check, so it is refused as an unknown update.
  auto unknown = call(ops::kUpdaterDownloadAndInstall, {{"rid", 999}, {"channel", channel}});
  EXPECT_EQ(unknown.error(), "Failed to install the update: no update was found by a check with this id");

  // An executable in root/build is outside the versions layout, so the install is refused and the
  // error names that directory.
  env->set_executable_path(root / "build" / "marrowby-desktop");
  fs::create_directories(root / "build");
  auto unmanaged = call(ops::kUpdaterDownloadAndInstall, {{"rid", rid}, {"channel", channel}});
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_TRUE(unmanaged.error().starts_with("Failed to install the update: ")) << unmanaged.error();
  EXPECT_NE(unmanaged.error().find((root / "build").string()), std::string::npos) << unmanaged.error();

  // None of the three refusals emitted progress, requested the archive or switched the version.
  EXPECT_TRUE(events_on(channel).empty());
  EXPECT_TRUE(server.server().requests_for(server.archive_path("0.3.0")).empty());
  EXPECT_EQ(current(), "0.2.9");

  // A negative timeout is refused by the check itself.
  auto bad_timeout = call(ops::kUpdaterCheck, {{"timeout", -1}});
  ASSERT_FALSE(bad_timeout.has_value());
}

}  // namespace
}  // namespace marrowby::framework
