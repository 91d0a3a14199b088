/*
 * Builds the framework's application context from compiled-in constants. Each build-time value is
 * checked before use, and any failed check becomes a std::logic_error. The URL, semantic-version
 * and strict base64 parsers are written by hand over string_view. check_updater_pubkey uses the
 * base64 decoder twice: first on the key file, then on its key line. generate_app_context fills in
 * the identity and window `main`, picks the content security policy from the assets' hash list,
 * stores the updater settings as plugin JSON, resolves the window's capability and moves the
 * assets in last.
 */
#include "app_context/app_context.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "app_context/build_settings.h"
#include "app_context/permissions.h"

namespace marrowby::app_context {

namespace {

// Checked against scheme http when the context is generated.
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// An empty string is not digits, so an empty port or an empty version part fails.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// scheme "://" host [":" port] path, the host made of letters, digits, '.'
// and '-', the path beginning with '/' and free of blanks and control bytes.
Status check_url(std::string_view url, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://";
  if (!url.starts_with(prefix)) return fail("`" + std::string(url) + "` is not an " + std::string(scheme) + " URL");
  std::string_view rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("`" + std::string(url) + "` has no path");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    // The size test keeps stoul away from long digit runs. Port 70000 passes it with five digits
    // but fails the 65535 limit, and an empty port after ':' fails is_digits.
    if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return fail("`" + std::string(url) + "` has an invalid port");
  }
  if (host.empty()) return fail("`" + std::string(url) + "` has no host");
  // User info, IPv6 brackets and underscores are rejected here: '@', '[' and '_' are not allowed
  // host characters.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return fail("`" + std::string(url) + "` has an invalid host");
  // Bytes from 0x80 up pass, so UTF-8 in the path is accepted; a space, a tab or DEL is rejected.
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return fail("`" + std::string(url) + "` has blanks or control characters");
  return ok();
}

// Strict base64 (standard alphabet, padding required).
Result<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Each group is four characters, so the length must be a multiple of four; empty text also
  // fails.
  if (text.empty() || text.size() % 4 != 0) return fail("invalid base64 length");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // '=' is allowed only in the last group and only in its third or fourth place: 'QQ==' is
        // accepted, but 'Q===' is not.
        if (i + 4 != text.size() || j < 2) return fail("invalid base64 padding");
        v[j] = 0;
        ++pad;
      } else {
        // Once padding has started, a later real character fails, as in 'QQ=A'.
        if (pad) return fail("invalid base64 padding");
        v[j] = value(c);
        if (v[j] < 0) return fail("invalid base64 character");
      }
    }
    // Four 6-bit values make 24 bits. 'QQ==' gives 16<<18 | 16<<12 = 0x410000, and only its top
    // byte 0x41 is output because pad is 2.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Checks dot-separated identifiers made of letters, digits and '-', none of them empty. With
// numeric_rules (used for the pre-release), an all-digit identifier may not have a leading zero:
// 'rc.01' fails, while 'rc.0' and build metadata '001' pass.
bool valid_identifiers(std::string_view s, bool numeric_rules) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (numeric_rules && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The policy with 'unsafe-inline' taken out of script-src.
std::string without_inline_scripts(std::string_view csp) {
  // Directives are split on ';' and their leading blanks dropped; the parts are joined again with
  // '; '.
  std::string out;
  std::string_view rest = csp;
  bool first = true;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::string directive(part);
    // Inside script-src, each blank-separated token except 'unsafe-inline' is kept, including the
    // name itself: "script-src 'self' 'unsafe-inline'" becomes "script-src 'self'".
    if (part.starts_with("script-src ") || part == "script-src") {
      std::string kept;
      std::string_view tokens = part;
      while (!tokens.empty()) {
        auto blank = tokens.find(' ');
        std::string_view token = tokens.substr(0, blank);
        if (!token.empty() && token != "'unsafe-inline'") {
          if (!kept.empty()) kept += ' ';
          kept += token;
        }
        if (blank == std::string_view::npos) break;
        tokens.remove_prefix(blank + 1);
      }
      directive = kept;
    }
    // Empty parts, such as the one after a trailing ';', are dropped rather than written as '; ;'.
    if (!directive.empty()) {
      if (!first) out += "; ";
      out += directive;
      first = false;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// Throws instead of returning a Status, so generate_app_context either returns a whole context or
// throws.
[[noreturn]] void compiled_value_failed(std::string_view what, const std::string& error) {
  throw std::logic_error("generated application context: " + std::string(what) + ": " + error);
}

// Window `main` is created at start-up, centred at 1440 x 900 with an 800 x 600 minimum, loads
// index.html and does not take focus.
framework::WindowConfig main_window() {
  framework::WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = "index.html";
  w.title = "QUILLMARK";
  w.width = 1440;
  w.height = 900;
  w.min_width = 800;
  w.min_height = 600;
  w.center = true;
  w.resizable = true;
  w.closable = true;
  w.focus = false;
  w.focusable = true;
  w.visible = true;
  w.decorations = true;
  w.fullscreen = false;
  w.maximized = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = true;
  return w;
}

}  // namespace

Status check_semantic_version(std::string_view version) {
  std::string_view core = version;
  std::string_view pre, build;
  // Build metadata is split off at the first '+' before the pre-release is split at the first '-',
  // so a '-' in the build part stays there: 1.2.3-rc.1+b-7 gives core 1.2.3, pre-release rc.1 and
  // build b-7.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!valid_identifiers(build, false))
      return fail("invalid build metadata in version `" + std::string(version) + "`");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!valid_identifiers(pre, true)) return fail("invalid pre-release in version `" + std::string(version) + "`");
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = core.find('.', start);
    std::string_view n = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_digits(n) || (n.size() > 1 && n[0] == '0')) return fail("invalid version `" + std::string(version) + "`");
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return fail("invalid version `" + std::string(version) + "`: expected MAJOR.MINOR.PATCH");
  return ok();
}

Status check_updater_endpoint(std::string_view endpoint) { return check_url(endpoint, "https"); }

Status check_updater_pubkey(std::string_view pubkey_base64) {
  auto file = decode_base64(pubkey_base64);
  if (!file) return fail("public key is not base64: " + file.error());
  std::string_view text = *file;
  // One trailing newline is allowed; after it, exactly one '\n' must remain to split the text into
  // two lines.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto newline = text.find('\n');
  if (newline == std::string_view::npos || text.find('\n', newline + 1) != std::string_view::npos)
    return fail("public key file must hold a comment line and a key line");
  std::string_view comment = text.substr(0, newline);
  std::string_view key_line = text.substr(newline + 1);
  // The CR of CRLF line endings is stripped from both lines.
  if (!key_line.empty() && key_line.back() == '\r') key_line.remove_suffix(1);
  if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
  if (!comment.starts_with("untrusted comment: ")) return fail("public key file must begin with an untrusted comment");
  auto key = decode_base64(key_line);
  if (!key) return fail("public key line is not base64: " + key.error());
  // A minisign public key is 42 bytes: the algorithm 'Ed', an 8-byte key id and a 32-byte Ed25519
  // key.
  if (key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return fail("public key line is not an Ed25519 minisign key");
  std::uint64_t key_id = 0;
  // Bytes 9 down to 2 are folded so that byte 2 is least significant, which reads the id
  // little-endian; it is printed as 16 upper-case hex digits, and the comment is upper-cased so
  // that either hex case matches its end.
  for (int i = 9; i >= 2; --i) key_id = (key_id << 8) | static_cast<unsigned char>((*key)[i]);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(key_id));
  std::string upper_comment(comment);
  for (char& c : upper_comment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!std::string_view(upper_comment).ends_with(hex))
    return fail(std::string("public key comment does not name the key id ") + hex);
  return ok();
}

framework::AppContext generate_app_context(framework::EmbeddedAssets assets) {
  if (auto st = check_semantic_version(kVersion); !st) compiled_value_failed("version", st.error());
  if (auto st = check_url(kDevUrl, "http"); !st) compiled_value_failed("development address", st.error());
  if (auto st = check_updater_endpoint(build_settings::kUpdaterEndpoint); !st)
    compiled_value_failed("updater endpoint", st.error());
  if (auto st = check_updater_pubkey(build_settings::kUpdaterPubkey); !st)
    compiled_value_failed("updater public key", st.error());

  framework::AppContext ctx;
  framework::AppConfiguration& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows = {main_window()};

  bool script_hashed = false;
  // One script hash among the global hashes is enough to keep 'unsafe-inline'; per-page hash lists
  // are not consulted.
  for (const auto& h : assets.global_hashes)
    if (h.kind == framework::CspHashKind::script) script_hashed = true;
  c.security.csp = script_hashed ? std::string(kContentSecurityPolicy) : without_inline_scripts(kContentSecurityPolicy);
  // Cleared so the context carries no extra security headers.
  c.security.headers.clear();

  // Ordered JSON keeps the keys in the order endpoints, pubkey.
  OrderedJson updater = OrderedJson::object();
  updater["endpoints"] = OrderedJson::array({std::string(build_settings::kUpdaterEndpoint)});
  updater["pubkey"] = std::string(build_settings::kUpdaterPubkey);
  c.plugins = OrderedJson::object();
  c.plugins["updater"] = std::move(updater);

  auto capability = resolve_capability(permission_manifests(), main_window_capability());
  // A capability that fails to resolve is handled like the other compiled-in values: it throws.
  if (!capability) compiled_value_failed("capability", capability.error());
  ctx.capability = std::move(*capability);

  // The assets are moved in only after every check that can throw has passed.
  ctx.assets = std::move(assets);
  ctx.default_window_icon = default_window_icon();
  return ctx;
}

framework::AppContext generate_app_context() { return generate_app_context(embedded_page_assets()); }

}  // namespace marrowby::app_context
