// The window menu: its structure, the setup hook, zoom steps and the items'
// actions.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands.h"
#include "app/menu.h"
#include "app/states.h"
#include "app/zoom.h"
#include "app_test_support.h"
#include "config/app_config.h"

using namespace marrowby;
using namespace marrowby::app;
using namespace marrowby::app::testing;

namespace {

// Reads the stored factor while holding the ZoomLevel state's own mutex.
double stored_zoom(const framework::AppHandle& app) {
  auto z = app.state<ZoomLevel>();
  std::lock_guard lock(z->mutex);
  return z->factor;
}

TEST(ZoomSteps, FromTheFirstFactorToTheLimits) {
  // The first factor is two zoom-out steps below 1.0 (1.0 divided by 1.15 twice), and two zoom-in
  // steps from it must give exactly 1.0.
  double f = kFirstZoomFactor;
  EXPECT_EQ(f, 1.0 / 1.15 / 1.15);
  f = zoom_in_step(zoom_in_step(kFirstZoomFactor));
  EXPECT_EQ(f, 1.0);  // exactly, not approximately

  f = kFirstZoomFactor;
  // Nine steps up from the first factor give 2.66…. The tenth, 2.66 × 1.15 ≈ 3.06, is clamped to
  // 3.0, and any further step stays at 3.0.
  for (int i = 0; i < 9; ++i) f = zoom_in_step(f);
  EXPECT_EQ(f, 2.6600198804687487);
  f = zoom_in_step(f);
  EXPECT_EQ(f, 3.0);
  EXPECT_EQ(zoom_in_step(f), 3.0);

  // Two steps down from the first factor give 0.5717…. The next, 0.5717 / 1.15 ≈ 0.497, is clamped
  // to 0.5, and it stays there.
  f = zoom_out_step(zoom_out_step(kFirstZoomFactor));
  EXPECT_EQ(f, 0.5717532455930333);
  f = zoom_out_step(f);
  EXPECT_EQ(f, 0.5);
  EXPECT_EQ(zoom_out_step(f), 0.5);

  // From each limit, a single step moves by 1.15: 0.5 × 1.15 = 0.575 and 3.0 / 1.15 ≈ 2.6087.
  EXPECT_EQ(zoom_in_step(0.5), 0.575);
  EXPECT_EQ(zoom_out_step(3.0), 2.608695652173913);
}

TEST(AppMenu, HasTheSixMenusWithTheirItemsInOrder) {
  auto bar = build_app_menu();
  std::vector<std::string> names;
  for (const auto& m : bar.menus) names.push_back(m.text);
  EXPECT_EQ(names, (std::vector<std::string>{"File", "Edit", "View", "Services", "Diagnostics", "Help"}));

  using K = framework::MenuItem::Kind;
  // View is the third menu. Of its six items, the one at index 4 is not checked here, and the last
  // is the predefined fullscreen item.
  const auto& view = bar.menus[2].items;
  ASSERT_EQ(view.size(), 6u);
  EXPECT_EQ(view[0].id, "zoom_in");
  EXPECT_EQ(view[0].text, "Zoom In");
  EXPECT_EQ(view[0].accelerator, "CmdOrCtrl+=");
  EXPECT_EQ(view[1].id, "zoom_out");
  EXPECT_EQ(view[1].accelerator, "CmdOrCtrl+-");
  EXPECT_EQ(view[2].kind, K::separator);
  EXPECT_EQ(view[3].id, "zoom_reset");
  EXPECT_EQ(view[3].text, "Actual Size");
  EXPECT_EQ(view[3].accelerator, "CmdOrCtrl+0");
  EXPECT_EQ(view[5].kind, K::predefined);
  EXPECT_EQ(view[5].predefined, framework::PredefinedItem::fullscreen);

  EXPECT_EQ(bar.menus[1].items.size(), 7u);
  EXPECT_EQ(bar.menus[1].items[2].kind, K::separator);
  EXPECT_EQ(bar.menus[3].items[0].id, "restart_services");
  EXPECT_EQ(bar.menus[3].items[0].text, "Restart Services");
  EXPECT_EQ(bar.menus[4].items[0].id, "open_diagnostics");
  EXPECT_EQ(bar.menus[5].items[0].id, "open_help");
  EXPECT_EQ(bar.menus[5].items[1].id, "open_in_browser");
  EXPECT_EQ(bar.menus[5].items[1].text, "Open in Browser (Debug)");
  // Every item is enabled, and a plain item outside the View menu has no accelerator.
  for (const auto& m : bar.menus)
    for (const auto& item : m.items) {
      EXPECT_TRUE(item.enabled);
      if (item.kind == K::plain && m.text != "View") {
        EXPECT_TRUE(item.accelerator.empty()) << item.id;
      }
    }
}

class MenuTest : public ::testing::Test {
 protected:
  ShellFixture shell;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
};

TEST_F(MenuTest, SetupAppliesTheFirstFactorAndInstallsTheMenu) {
  shell.host->add_window(window);
  ASSERT_TRUE(setup_app(shell.app));
  // Setup applies the first factor to the main window once, and only once.
  EXPECT_EQ(window->zooms(), std::vector<double>{kFirstZoomFactor});
  ASSERT_TRUE(shell.host->menu().has_value());
  EXPECT_EQ(shell.host->menu()->menus.size(), 6u);
}

TEST_F(MenuTest, SetupWithoutAMainWindowStillInstallsTheMenu) {
  // The only window is labelled "other", so there is no main window, yet setup still succeeds and
  // installs the menu.
  shell.host->add_window(std::make_shared<RecordingWindow>("other"));
  ASSERT_TRUE(setup_app(shell.app));
  EXPECT_TRUE(shell.host->menu().has_value());
}

TEST_F(MenuTest, ZoomItemsStoreAndApplyTheFactor) {
  shell.host->add_window(window);
  handle_menu_event(shell.app, "zoom_in");
  handle_menu_event(shell.app, "zoom_in");
  // Two zoom-ins from the first factor reach 1.0. A zoom-out followed by a reset comes back to
  // 1.0, so the reset restores 1.0 and not the first factor.
  EXPECT_EQ(stored_zoom(shell.app), 1.0);
  handle_menu_event(shell.app, "zoom_out");
  handle_menu_event(shell.app, "zoom_reset");
  EXPECT_EQ(stored_zoom(shell.app), 1.0);
  auto zooms = window->zooms();
  ASSERT_EQ(zooms.size(), 4u);
  EXPECT_EQ(zooms[1], 1.0);
  // The window records one application per item: zooming out from 1.0 gives exactly 1.0 / 1.15,
  // and the reset gives 1.0.
  EXPECT_EQ(zooms[2], 1.0 / 1.15);
  EXPECT_EQ(zooms[3], 1.0);
}

TEST_F(MenuTest, ZoomChangesTheStoredFactorEvenWithoutAWindow) {
  // With no window, the factor is still stored: two steps down from the first factor give the same
  // 0.5717… that ZoomSteps reaches.
  handle_menu_event(shell.app, "zoom_out");
  handle_menu_event(shell.app, "zoom_out");
  EXPECT_EQ(stored_zoom(shell.app), 0.5717532455930333);
}

TEST_F(MenuTest, HelpAndDiagnosticsEmitNullEventsAndUnknownIdsDoNothing) {
  shell.host->add_window(window);
  handle_menu_event(shell.app, "open_help");
  handle_menu_event(shell.app, "open_diagnostics");
  // "Zoom_in" differs only in case and "quit" has no handler. Neither one emits, zooms or opens
  // anything, and the stored factor keeps its first value.
  handle_menu_event(shell.app, "Zoom_in");
  handle_menu_event(shell.app, "quit");
  shell.host->wait_idle();
  auto events = shell.host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "marrowby://open-help");
  EXPECT_TRUE(events[0].second.is_null());
  EXPECT_EQ(events[1].first, "marrowby://open-diagnostics");
  EXPECT_TRUE(events[1].second.is_null());
  EXPECT_TRUE(window->zooms().empty());
  EXPECT_EQ(stored_zoom(shell.app), kFirstZoomFactor);
  EXPECT_TRUE(shell.host->opened().empty());
}

TEST_F(MenuTest, RestartServicesReloadsTheStartPageWithoutUsingTheShutdown) {
  shell.host->add_window(window);
  // Restarting services navigates the window once and leaves the shutdown flag unset.
  handle_menu_event(shell.app, "restart_services");
  shell.host->wait_idle();
  EXPECT_EQ(window->navigations(), 1);
  EXPECT_FALSE(shell.app.state<ShutdownFlag>()->value.load());
}

// Writes a whole configuration with the given web host and port and fixed values for every other
// field. The host is inserted as it is, without escaping, so a test host must not contain a double
// quote.
void write_config(const std::filesystem::path& data_root, const std::string& host, int port) {
  std::filesystem::create_directories(data_root);
  std::ofstream out(data_root / "desktop-config.json");
  out << R"({"reelhall_home": ")" << data_root.string() << R"(", "analysis_port": 8781, "control_plane_port": 8782,
  "web_port": )"
      << port << R"(, "analysis_host": "127.0.0.1", "control_plane_host": "127.0.0.1",
  "web_host": ")"
      << host << R"(", "first_run_complete": false, "issue_reporting_opt_in": false})";
}

TEST_F(MenuTest, OpenInBrowserOpensTheSavedWebAddress) {
  write_config(shell.user.data_root(), "127.0.0.1", 4555);
  handle_menu_event(shell.app, "open_in_browser");
  shell.host->wait_idle();
  EXPECT_EQ(shell.host->opened(), std::vector<std::string>{"http://127.0.0.1:4555"});
}

// The host of an address that the shell opened ("http://{host}:{port}").
std::string opened_host(const std::string& url) {
  std::string rest = url.substr(std::string("http://").size());
  return rest.substr(0, rest.rfind(':'));
}

TEST_F(MenuTest, OpenInBrowserRefusesAddressesOffTheLoopbackInterface) {
  write_config(shell.user.data_root(), "evil.example", 80);
  handle_menu_event(shell.app, "open_in_browser");
  shell.host->wait_idle();
  // Loading the configuration may replace the host, so the test checks only that every address
  // opened has a loopback host.
  for (const auto& url : shell.host->opened()) EXPECT_TRUE(marrowby::config::is_loopback_host(opened_host(url))) << url;
}

// The page may call the command, and the configuration file can be edited by
// hand: like the menu item, the command opens the local web UI only. (A host
// that the configuration itself replaces on loading never reaches it.)
TEST_F(MenuTest, OpenInBrowserCommandOpensOnlyTheLoopbackWebUi) {
  auto table = build_command_table();
  const auto* command = table.find("open_in_browser");
  ASSERT_NE(command, nullptr);
  // Calls the command's function directly from the table, without dispatch.
  auto invoke = [&] { return (*command)(framework::Args("open_in_browser", OrderedJson::object()), shell.app); };

  for (const auto& [host, url] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "http://127.0.0.1:4555"}, {"localhost", "http://localhost:4555"}}) {
    write_config(shell.user.data_root(), host, 4555);
    auto answer = invoke();
    ASSERT_TRUE(answer) << host << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(shell.host->opened().back(), url);
  }

  // Each host looks partly like a loopback host, with a path and query, a user part, or a
  // subdomain. The command either refuses with this exact text and opens nothing, or succeeds on a
  // host that loading replaced; either way, nothing opened leaves the loopback interface.
  for (const char* host : {"attacker.example/login?next=", "127.0.0.1@attacker.example", "127.0.0.1.attacker.example",
                           "attacker.example"}) {
    write_config(shell.user.data_root(), host, 3001);
    std::size_t before = shell.host->opened().size();
    auto answer = invoke();
    if (!answer) {
      EXPECT_EQ(answer.error(),
                std::string("Failed to open the web UI: host ") + host + " is not the loopback interface");
      EXPECT_EQ(shell.host->opened().size(), before) << host;
    }
    for (const auto& url : shell.host->opened())
      EXPECT_TRUE(marrowby::config::is_loopback_host(opened_host(url))) << url;
  }

  // The opener's failure is the answer.
  write_config(shell.user.data_root(), "127.0.0.1", 3001);
  // The host's opener is replaced by one that fails, and the command hands back its error text
  // unchanged.
  shell.host->on_open([](const std::string&) -> Status { return fail("no handler for http"); });
  auto refused = invoke();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no handler for http");
}

}  // namespace
