// What a window may show: its start address, its top frame and the frames
// inside its pages.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/navigation.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

TEST(Navigation, WindowsOpenTheirPageUnderTheApplicationOrigin) {
  struct Case {
    const char* configured;
    const char* opened;
  };
  const Case cases[] = {
      {"index.html", "app://localhost/index.html"},
      {"/index.html", "app://localhost/index.html"},
      {"//help/index.html", "app://localhost/help/index.html"},
      {"", "app://localhost/"},
      {"http://localhost:1420/", "http://localhost:1420/"},
  };
  for (const auto& c : cases) {
    WindowConfig w;
    w.url = c.configured;
    EXPECT_EQ(page_url(w), c.opened) << c.configured;
  }
}

TEST(Navigation, TheTopFrameShowsOnlyTheShellsOwnLoadOfAnApplicationPage) {
  struct Case {
    const char* name;
    std::optional<std::string> own;
    const char* response;
    bool shown;
  };
  // The top frame shows a response only when it equals the load the shell started and is an
  // application page; a different page, no pending load, or another origin is refused even when
  // the shell itself started the load.
  const Case cases[] = {
      {"the shell's own load", "app://localhost/index.html", "app://localhost/index.html", true},
      {"the shell's load of the root", "app://localhost/", "app://localhost/", true},
      {"no load of the shell's pending", std::nullopt, "app://localhost/index.html", false},
      {"another application page", "app://localhost/index.html", "app://localhost/other.html", false},
      {"the framed web UI moving the top", "app://localhost/index.html", "http://127.0.0.1:3001/", false},
      {"a remote page the shell would load", "https://example.com/", "https://example.com/", false},
      {"a dropped file", "app://localhost/index.html", "file:///home/user/song.wav", false},
      {"another host of the scheme", "app://elsewhere/", "app://elsewhere/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(top_frame_may_show(c.own, c.response), c.shown) << c.name;
}

TEST(Navigation, FramesNeverShowAPageOfTheApplication) {
  struct Case {
    const char* uri;
    bool shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3001/", true},      {"about:blank", true},       {"application://x/", true},
      {"app://localhost/index.html", false}, {"app://localhost/", false}, {"app:index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_may_show(c.uri), c.shown) << c.uri;
}

TEST(Navigation, ApplicationPagesAreThoseOfTheApplicationOrigin) {
  EXPECT_TRUE(is_app_page("app://localhost/"));
  EXPECT_TRUE(is_app_page("app://localhost/index.html"));
  // The slash after the host is required, and a longer host name beginning with "localhost" is not
  // the application origin.
  EXPECT_FALSE(is_app_page("app://localhost"));
  EXPECT_FALSE(is_app_page("app://localhost.evil/"));
  EXPECT_FALSE(is_app_page("http://127.0.0.1:3001/"));
  EXPECT_FALSE(is_app_page(""));
}

}  // namespace
