/*
 * Turns absolute http or https text into a ParsedUrl in one pass with no shared state: the text is
 * trimmed, the scheme checked, the authority split into user information, host and port, and the
 * path resolved segment by segment. Hosts go through parse_host, which sends bracketed text to
 * parse_ipv6, domains ending in a number to parse_ipv4, and other text through percent-decoding
 * and character checks. User information and path segments are escaped with percent_encode, each
 * with its own byte set. The query and fragment only end the path; neither is kept.
 */
#include "issue_reporting_sentry/url.h"

#include <array>
#include <cctype>
#include <vector>

#include "support/text.h"

namespace marrowby::issue_reporting_sentry {
namespace {

// Every C0 control and the space; used only to trim both ends of the input.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Bytes escaped in user information: all controls, DEL and non-ASCII bytes, plus the listed
// punctuation, which includes the separators of an authority.
bool in_userinfo_set(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Bytes escaped in a path segment; a narrower set than the user information's, so "/", ":" and "@"
// stay as they are.
bool in_path_set(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '^':
    case '`':
    case '{':
    case '}': return true;
    default: return false;
  }
}

// Escapes each byte in the set as "%" and two upper-case hexadecimal digits, byte by byte, so a
// multi-byte UTF-8 character gives one escape per byte. An existing "%" is never in either set and
// is kept as it is.
template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      // High nibble, then low: "@" (0x40) becomes "%40".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only "%" followed by two hexadecimal digits is decoded ("a%2Eb" gives "a.b"); "%zz" or a "%"
    // too near the end is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An IPv4 part: decimal, 0x-hex (possibly empty) or 0-led octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // "0x" with no digits after it is 0, so "0x.1" reads as 0.0.0.1.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Any value past this is already beyond every part's limit; stopping here keeps v from
    // overflowing on long digit runs.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range; stop growing
  }
  return v;
}

// Always returns at least one part: "" gives one empty part, "a..b" gives "a", "" and "b", and a
// trailing dot gives a trailing empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = s.find('.', pos);
    parts.push_back(s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be read as IPv4. One trailing empty label is ignored, and the last
// label counts if it is all decimal digits or "0x" followed by hexadecimal digits, none included:
// "example.123" counts and then fails in parse_ipv4, so such a host is refused.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

// Parses one to four parts into one 32-bit address and writes it as dotted decimal. An empty part
// other than a single trailing one is refused by parse_ipv4_number.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Reads the text between brackets into eight 16-bit pieces, then writes it in canonical lower-case
// form with its brackets. compress is the piece index where "::" stood, or -1.
std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t i = 0;
  // A leading colon is valid only as "::"; the loop then starts at piece 1 with the compression
  // there.
  if (!s.empty() && s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i = 2;
    index = 1;
    compress = 1;
  }
  while (i < s.size()) {
    if (index == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      ++index;
      compress = index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    std::size_t start = i;
    while (length < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + hex_value(s[i]);
      ++i;
      ++length;
    }
    // A dot after the digits means this piece starts an embedded IPv4 address, so the digits are
    // read again as decimal; it must fit in pieces 6 and 7.
    if (i < s.size() && s[i] == '.') {
      if (length == 0) return std::nullopt;
      i = start;
      if (index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (i < s.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (s[i] == '.' && numbers_seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
          int n = s[i] - '0';
          // A number with a leading zero, such as "01", is refused; "0" alone is allowed.
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A colon that ends the text cannot be followed by a piece, so "1::2:" fails.
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    pieces[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  // Moves the pieces read after "::" to the end, leaving zeros between: for "1::2", pieces 1, 0, 2
  // become 1, 0, 0, 0, 0, 0, 0, 2.
  if (compress != -1) {
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // Finds the run to shorten. best_len starts at 1, so a single zero piece is written "0", and the
  // strict comparison keeps the first of two equally long runs.
  for (int a = 0; a < 8;) {
    if (pieces[a] != 0) {
      ++a;
      continue;
    }
    int b = a;
    while (b < 8 && pieces[b] == 0) ++b;
    if (b - a > best_len) {
      best = a;
      best_len = b - a;
    }
    a = b;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    // Skips the rest of the shortened run; with the colon written after the piece before it,
    // "1::2" comes out as "[1::2]".
    if (ignore0 && pieces[p] == 0) continue;
    ignore0 = false;
    if (best == p) {
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = pieces[p];
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += h;
    if (p != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Checked after percent-decoding, so an escaped forbidden byte, "%25" included, still refuses the
// host.
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so "%41" is lower-cased to "a" and "%2E" becomes a dot that
  // splits labels.
  std::string domain = percent_decode(input);
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;  // would need IDNA
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  domain = lower_ascii(domain);
  if (domain.empty()) return std::nullopt;
  // A Punycode label is valid only if it decodes to a valid label, which is
  // IDNA's test: refused like the hosts that need IDNA.
  for (auto label : split_dots(domain)) {
    if (label.starts_with("xn--")) return std::nullopt;
  }
  // A domain ending in a number is IPv4 or nothing; a failed parse_ipv4 refuses the whole URL.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Single- and double-dot segments also match their "%2e" spellings, in either case.
bool is_single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<ParsedUrl> parse_http_url(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  // Scheme.
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::size_t colon = 0;
  // The scheme is a letter followed by letters, digits, "+", "-" or "."; text with no colon after
  // them is not absolute and is refused.
  while (colon < input.size() && (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = lower_ascii(std::string_view(input).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Authority.
  std::size_t auth_end = rest.find_first_of("/\\?#");
  // Any number of slashes or back slashes, none included, was skipped, so "http:example.com" and
  // "http:\\\\example.com" both reach here with "example.com".
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last "@" splits the user information from the host; "a@b@c" has user "a%40b" and host "c".
  std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    // The first colon splits user from password; later colons stay in the password and are escaped
    // there.
    std::size_t pw = userinfo.find(':');
    auto encode_info = [](std::string_view s) {
      // Earlier at signs belong to the user information and are escaped.
      return percent_encode(s, in_userinfo_set);
    };
    url.username = encode_info(userinfo.substr(0, pw));
    if (pw != std::string_view::npos) url.password = encode_info(userinfo.substr(pw + 1));
  }

  // Host and port: the port follows the last colon outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  // A colon between brackets belongs to an IPv6 address and is not taken as the port's.
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    else if (host_port[i] == ']') in_brackets = false;
    else if (host_port[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    std::string_view port_text = host_port.substr(port_colon + 1);
    if (!port_text.empty()) {
      // Only digits; the check at each digit stops long ports before they overflow. An empty port
      // after the colon means no port.
      if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      std::uint64_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  // Path, up to the query or fragment.
  std::string_view path_text = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string> segments;
  // rest starts with "/", "\\" or a query or fragment mark; only the first two leave a character
  // to remove here.
  if (!path_text.empty()) path_text.remove_prefix(1);  // the leading slash
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = path_text.find_first_of("/\\", pos);
    std::string_view seg = path_text.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    bool last = sep == std::string_view::npos;
    // ".." drops the segment before it; at the end it also leaves an empty segment, so "/a/b/.."
    // gives "/a/" and keeps its trailing slash.
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, in_path_set));
    }
    if (last) break;
    pos = sep + 1;
  }
  for (const auto& s : segments) url.path += "/" + s;
  // A URL with no path segments left still gets the path "/".
  if (url.path.empty()) url.path.push_back('/');
  return url;
}

}  // namespace marrowby::issue_reporting_sentry
