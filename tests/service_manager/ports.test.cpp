/*
 * Checks the port helpers against the fixture's environment. ensure_service_ports edits the config
 * in place: it keeps configured ports that are free and distinct, and it replaces a taken or
 * duplicated port. find_free_port answers a non-zero port that can be bound. web_ui_url builds the
 * web address from web_host and web_port, and local_web_ui_url returns that address only for a
 * loopback host.
 */
#include "service_manager/ports.h"
#include "service_manager/fixture.h"
#include "testkit/http_test_server.h"

namespace marrowby::service_manager::testing {
namespace {

class PortsTest : public ServiceTest {};

TEST_F(PortsTest, FreePortsStayAndATakenPortIsReplaced) {
  testkit::HttpTestServer holder;  // listens on its port until the end of the test
  auto cfg = test_config();
  const auto analysis = cfg.analysis_port;
  const auto web = cfg.web_port;
  // Only the control-plane port points at the held port, so it is the one port of the three that
  // is taken.
  cfg.control_plane_port = holder.port();
  EXPECT_FALSE(env_->is_port_available(holder.port()));
  // The analysis and web ports were free and distinct, so they must come back unchanged. Only the
  // taken port gets a new value, and that value must differ from both.
  ASSERT_TRUE(ensure_service_ports(*env_, cfg));
  EXPECT_EQ(cfg.analysis_port, analysis);
  EXPECT_EQ(cfg.web_port, web);
  EXPECT_NE(cfg.control_plane_port, holder.port());
  EXPECT_NE(cfg.control_plane_port, analysis);
  EXPECT_NE(cfg.control_plane_port, web);
  EXPECT_TRUE(env_->is_port_available(cfg.control_plane_port));
}

TEST_F(PortsTest, TwoServicesNeverShareAPort) {
  auto cfg = test_config();
  // All three services now claim the analysis port. Analysis keeps it, and the other two each
  // receive their own replacement.
  cfg.control_plane_port = cfg.analysis_port;
  cfg.web_port = cfg.analysis_port;
  const auto first = cfg.analysis_port;
  ASSERT_TRUE(ensure_service_ports(*env_, cfg));
  EXPECT_EQ(cfg.analysis_port, first);
  EXPECT_NE(cfg.control_plane_port, first);
  EXPECT_NE(cfg.web_port, first);
  EXPECT_NE(cfg.web_port, cfg.control_plane_port);
}

TEST_F(PortsTest, FindFreePortAnswersABindablePort) {
  auto port = env_->find_free_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(env_->is_port_available(*port));
}

TEST_F(PortsTest, TheWebAddressComesFromTheConfigurationAndOnlyLoopbackIsOpened) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string url;
    bool openable;
  } cases[] = {
      {"127.0.0.1", 3001, "http://127.0.0.1:3001", true},
      {"localhost", 4123, "http://localhost:4123", true},
      {"::1", 3001, "http://[::1]:3001", true},
      {"192.168.1.20", 3001, "http://192.168.1.20:3001", false},
  };
  // Each case builds a fresh config. The IPv6 host ::1 must appear in brackets in the URL. The LAN
  // host gives an error that names the host instead of a URL.
  for (const auto& c : cases) {
    auto cfg = test_config();
    cfg.web_host = c.host;
    cfg.web_port = c.port;
    EXPECT_EQ(web_ui_url(cfg), c.url) << c.host;
    auto local = local_web_ui_url(cfg);
    EXPECT_EQ(local.has_value(), c.openable) << c.host;
    if (local) {
      EXPECT_EQ(*local, c.url);
    } else {
      EXPECT_EQ(local.error(), "Failed to open the web UI: host " + c.host + " is not the loopback interface");
    }
  }
}

}  // namespace
}  // namespace marrowby::service_manager::testing
