/*
 * Fills the update URL template and names this build's platform. build_arch is chosen at compile
 * time, so an architecture outside its list fails to build.
 */
#include "shell_update/endpoint.h"

#include "http/http_client.h"

namespace marrowby::shell_update {

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "build_arch: name this processor architecture"
#endif
}

std::string platform_key() { return std::string(kTarget) + "-" + std::string(build_arch()); }

Result<std::string> endpoint_url(std::string_view url_template, const EndpointValues& values) {
  auto bad = [](std::string why) { return fail(failed_to("build the update endpoint", why)); };
  std::string out;
  std::size_t pos = 0;
  while (pos < url_template.size()) {
    std::size_t open = url_template.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(url_template.substr(pos));
      break;
    }
    out.append(url_template.substr(pos, open - pos));
    std::size_t close = url_template.find("}}", open + 2);
    if (close == std::string_view::npos) return bad("unclosed placeholder in " + std::string(url_template));
    // An empty "{{}}" gives an empty name, which is refused as an unknown placeholder.
    std::string_view name = url_template.substr(open + 2, close - open - 2);
    if (name == "target") out += values.target;
    else if (name == "arch") out += values.arch;
    else if (name == "current_version") out += values.current_version;
    else if (name == "bundle_type") out += values.bundle_type;
    else return bad("unknown placeholder {{" + std::string(name) + "}} in " + std::string(url_template));
    pos = close + 2;
  }
  // The scheme is checked on the filled URL, so the check also covers whatever the values put in.
  const bool https = out.starts_with("https://");
  const bool loopback_http = out.starts_with("http://") && http::is_loopback_url(out);
  if (!https && !loopback_http) return bad(out + " is neither https nor http to a loopback host");
  return out;
}

}  // namespace marrowby::shell_update
