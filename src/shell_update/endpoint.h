#pragma once
// The shell-update endpoint: a URL template whose placeholders the updater
// fills before it asks for the latest release.
//
//   {{target}}           the operating system: "linux"
//   {{arch}}             the processor architecture the shell was built for
//                        ("x86_64", "aarch64", ...)
//   {{current_version}}  the running shell's version
//   {{bundle_type}}      the form of the release archive: "tgz"
//
// Any other "{{...}}" is refused, so a mistyped template fails loudly instead
// of asking the server for a literal placeholder.
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::shell_update {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kBundleType = "tgz";

// The architecture this build runs on.
std::string_view build_arch();

// The key of this build in a release's "platforms": "linux-{arch}".
std::string platform_key();

struct EndpointValues {
  std::string target{kTarget};
  std::string arch{build_arch()};
  std::string current_version;
  std::string bundle_type{kBundleType};
};

// The template with every placeholder replaced. The result must be an https
// URL, or plain http to a loopback host (test and development servers).
// Errors: "Failed to build the update endpoint: unknown placeholder {{x}} in
// {template}", "... : unclosed placeholder in {template}", "... : {url} is
// neither https nor http to a loopback host".
Result<std::string> endpoint_url(std::string_view url_template, const EndpointValues& values);

}  // namespace marrowby::shell_update
