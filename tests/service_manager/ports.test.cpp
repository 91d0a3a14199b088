#include "platform/ports_loopback.h"
#include "service_manager/fixture.h"
#include "service_manager/ports.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {
namespace {

class PortsTest : public ServiceTest {};

TEST_F(PortsTest, FreePortsStayAndATakenPortIsReplaced) {
  testkit::HttpTestServer holder;  // listens on its port until the end of the test
  auto cfg = test_config();
  const auto analysis = cfg.analysis_port;
  const auto web = cfg.web_port;
  cfg.control_plane_port = holder.port();
  EXPECT_FALSE(platform::is_port_available(holder.port()));
  ASSERT_TRUE(ensure_service_ports(cfg));
  EXPECT_EQ(cfg.analysis_port, analysis);
  EXPECT_EQ(cfg.web_port, web);
  EXPECT_NE(cfg.control_plane_port, holder.port());
  EXPECT_NE(cfg.control_plane_port, analysis);
  EXPECT_NE(cfg.control_plane_port, web);
  EXPECT_TRUE(platform::is_port_available(cfg.control_plane_port));
}

TEST_F(PortsTest, TwoServicesNeverShareAPort) {
  auto cfg = test_config();
  cfg.control_plane_port = cfg.analysis_port;
  cfg.web_port = cfg.analysis_port;
  const auto first = cfg.analysis_port;
  ASSERT_TRUE(ensure_service_ports(cfg));
  EXPECT_EQ(cfg.analysis_port, first);
  EXPECT_NE(cfg.control_plane_port, first);
  EXPECT_NE(cfg.web_port, first);
  EXPECT_NE(cfg.web_port, cfg.control_plane_port);
}

TEST_F(PortsTest, FindFreePortAnswersABindablePort) {
  auto port = platform::find_free_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(platform::is_port_available(*port));
}

TEST_F(PortsTest, WebUrlReadsTheSavedConfiguration) {
  auto url = web_ui_url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "http://127.0.0.1:3001");
  auto cfg = test_config();
  cfg.web_port = 4123;
  ASSERT_TRUE(config::save_app_config(cfg));
  EXPECT_EQ(web_ui_url().value_or(""), "http://127.0.0.1:4123");

  fs::remove(data_root_ / "desktop-config.json");
  fs::create_directories(data_root_ / "desktop-config.json");  // unreadable as a file
  auto broken = web_ui_url();
  EXPECT_FALSE(broken);
  fs::remove_all(data_root_ / "desktop-config.json");
}

}  // namespace
}  // namespace marrowby::service_manager::testing
