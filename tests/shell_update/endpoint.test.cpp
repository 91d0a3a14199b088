/*
 * Checks endpoint_url, which fills the placeholders of an update URL template from EndpointValues.
 * It rejects a filled URL that is neither https nor plain http to a loopback host. Each error
 * starts with a fixed prefix. A second test checks the target, bundle type and arch that
 * EndpointValues and platform_key take by default.
 */
#include "shell_update/endpoint.h"

#include <gtest/gtest.h>

namespace marrowby::shell_update {
namespace {

struct TemplateCase {
  std::string name;
  std::string url_template;
  // When ok is false, only the start of the error after the prefix is pinned, so the rest of the
  // message may change.
  std::string expected;  // the URL, or the start of the error after the prefix
  bool ok = true;
};

// target and bundle_type stay at their defaults, linux and tgz, as the second test checks.
EndpointValues values() {
  EndpointValues v;
  v.arch = "x86_64";
  v.current_version = "0.2.9";
  return v;
}

TEST(EndpointTemplate, PlaceholdersAreFilledAndOnlyHttpsOrLoopbackHttpIsAccepted) {
  const std::string prefix = "Failed to build the update endpoint: ";
  const TemplateCase cases[] = {
      {"the compiled template", "https://updates.example/shell-updates/stable/{{target}}-{{arch}}.json",
       "https://updates.example/shell-updates/stable/linux-x86_64.json"},
      {"every placeholder, twice",
       "https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}?v={{current_version}}",
       "https://u.example/linux/x86_64/0.2.9/tgz?v=0.2.9"},
      {"no placeholder", "https://u.example/latest.json", "https://u.example/latest.json"},
      {"loopback http", "http://127.0.0.1:4321/{{target}}-{{arch}}.json", "http://127.0.0.1:4321/linux-x86_64.json"},
      {"localhost http", "http://localhost:80/x.json", "http://localhost:80/x.json"},
      {"unknown placeholder", "https://u.example/{{os}}.json",
       "unknown placeholder {{os}} in https://u.example/{{os}}.json", false},
      {"placeholder with blanks", "https://u.example/{{ target }}.json", "unknown placeholder {{ target }}", false},
      {"unclosed placeholder", "https://u.example/{{target.json", "unclosed placeholder", false},
      {"plain http elsewhere", "http://updates.example/{{target}}.json",
       "http://updates.example/linux.json is neither https nor http to a loopback host", false},
      {"a host made of a placeholder", "http://{{target}}/x.json", "http://linux/x.json is neither", false},
      {"not a URL", "{{target}}-{{arch}}.json", "linux-x86_64.json is neither", false},
      {"file scheme", "file:///tmp/{{arch}}.json", "file:///tmp/x86_64.json is neither", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = endpoint_url(c.url_template, values());
    if (c.ok) {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(*url, c.expected);
    } else {
      // On an unexpected success the built URL is printed.
      ASSERT_FALSE(url.has_value()) << *url;
      EXPECT_TRUE(url.error().starts_with(prefix + c.expected)) << url.error();
    }
  }
}

TEST(EndpointTemplate, DefaultsNameThisBuild) {
  EndpointValues v;
  EXPECT_EQ(v.target, "linux");
  EXPECT_EQ(v.bundle_type, "tgz");
  EXPECT_EQ(v.arch, build_arch());
  EXPECT_EQ(platform_key(), "linux-" + std::string(build_arch()));
#if defined(__x86_64__)
  EXPECT_EQ(build_arch(), "x86_64");
#endif
}

}  // namespace
}  // namespace marrowby::shell_update
