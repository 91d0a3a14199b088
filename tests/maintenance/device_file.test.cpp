// The Max for Live device file: lookup, the size classes, opening and
// revealing. The resource folder comes from the door's variables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "maintenance/device_file.h"
#include "maintenance/fixture.h"

namespace marrowby::maintenance::testing {

namespace {

// Every "looks incomplete" message is built as the fixed prefix, the byte count, then this tail;
// an empty file, for example, gives "Producer_Pal.amxd looks incomplete (0" followed by this text.
const std::string kIncompleteTail =
    " bytes). This typically results in Ableton/Max errors like \"can't find file ./mcp-server.mjs\". Re-fetch the "
    "bundled MIT snapshot via `node scripts/fetch-producer-pal-mit.mjs`.";

// Points MARROWBY_RESOURCE_DIR at a fresh folder under tmp_, so device() is the exact path the two
// commands look up.
class DeviceFileTest : public MaintenanceTest {
 public:
  void SetUp() override {
    MaintenanceTest::SetUp();
    resources_ = tmp_ / "resources";
    fs::create_directories(resources_);
    env_->set_var("MARROWBY_RESOURCE_DIR", resources_.string());
  }
  fs::path device() const { return resources_ / "Producer_Pal.amxd"; }
  fs::path resources_;
};

// Each layout is tried with both the open and the reveal command, which must agree: both succeed
// and hand the path on, or both fail with the same text and start nothing.
TEST_F(DeviceFileTest, BothCommandsJudgeTheFileBeforeTheyHandItOn) {
  struct Case {
    const char* name;
    std::function<void(DeviceFileTest&)> setup;
    std::string expected_error;  // empty: both succeed
  };
  // The 999'999 and 1'000'000 cases put the smallest accepted size at 1'000'000 bytes; a dangling
  // link counts as not found, while a link to a large enough file is accepted.
  const Case cases[] = {
      {"not shipped (this build)", [](DeviceFileTest&) {}, kProducerPalNotFound},
      {"no resource folder at all",
       [](DeviceFileTest& t) {
         // With the variable gone, the executable path is moved inside tmp_, where no resource
         // folder holds the device, so the lookup finds nothing.
         t.env_->unset_var("MARROWBY_RESOURCE_DIR");
         t.env_->set_executable_path(t.tmp_ / "bin" / "marrowby-desktop");
       },
       kProducerPalNotFound},
      {"a dangling link", [](DeviceFileTest& t) { fs::create_symlink(t.tmp_ / "gone", t.device()); },
       kProducerPalNotFound},
      {"empty", [](DeviceFileTest& t) { t.write_bytes(t.device(), 0); },
       "Producer_Pal.amxd looks incomplete (0" + kIncompleteTail},
      {"one byte short", [](DeviceFileTest& t) { t.write_bytes(t.device(), 999'999); },
       "Producer_Pal.amxd looks incomplete (999999" + kIncompleteTail},
      {"a folder of that name, judged by its size", [](DeviceFileTest& t) { fs::create_directory(t.device()); },
       ""},  // filled below
      {"exactly the minimum", [](DeviceFileTest& t) { t.write_bytes(t.device(), 1'000'000); }, ""},
      {"a link to a whole file elsewhere",
       [](DeviceFileTest& t) {
         t.write_bytes(t.tmp_ / "store" / "device.amxd", 1'200'000);
         fs::create_symlink(t.tmp_ / "store" / "device.amxd", t.device());
       },
       ""},
  };
  // Each case starts from an empty resource folder and sets the variable again, because the second
  // case unsets it.
  for (const auto& c : cases) {
    fs::remove_all(resources_);
    fs::create_directories(resources_);
    env_->set_var("MARROWBY_RESOURCE_DIR", resources_.string());
    c.setup(*this);
    std::string expected = c.expected_error;
    // A folder's st_size depends on the file system, so the expected count is read with stat here
    // instead of being fixed in the table.
    if (std::string(c.name).starts_with("a folder")) {
      struct stat st {};
      ASSERT_EQ(::stat(device().c_str(), &st), 0);
      expected = "Producer_Pal.amxd looks incomplete (" + std::to_string(st.st_size) + kIncompleteTail;
    }
    // These counts let the failure branch check that neither the host's open list nor the reveal
    // list grew.
    const auto opened_before = host_->opened().size();
    const auto revealed_before = env_->revealed().size();
    auto opened = invoke("open_producer_pal_amxd");
    auto revealed = invoke("reveal_producer_pal_amxd");
    if (expected.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error();
      ASSERT_TRUE(revealed) << c.name << ": " << revealed.error();
      EXPECT_EQ(*opened, nullptr);
      EXPECT_EQ(*revealed, nullptr);
      EXPECT_EQ(host_->opened().back(), device().string()) << c.name;
      EXPECT_EQ(env_->revealed().back(), device()) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      ASSERT_FALSE(revealed) << c.name;
      EXPECT_EQ(opened.error(), expected) << c.name;
      EXPECT_EQ(revealed.error(), expected) << c.name;
      EXPECT_EQ(host_->opened().size(), opened_before) << c.name << ": nothing is started";
      EXPECT_EQ(env_->revealed().size(), revealed_before) << c.name << ": nothing is started";
    }
  }
}

// The opener's own error is passed through as it is, not replaced by the not-found or incomplete
// messages.
TEST_F(DeviceFileTest, TheOpenersFailureIsAnsweredUnchanged) {
  write_bytes(device(), 1'000'000);
  host_->on_open([](const std::string& target) -> Status { return fail("Failed to open " + target + ": boom"); });
  auto opened = invoke("open_producer_pal_amxd");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open " + device().string() + ": boom");
}

}  // namespace

}  // namespace marrowby::maintenance::testing
