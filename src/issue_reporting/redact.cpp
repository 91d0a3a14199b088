#include "issue_reporting/redact.h"

#include <array>
#include <cctype>
#include <vector>

#include "support/text.h"

namespace marrowby::issue_reporting {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Decodes the scalar starting at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b >> 5) == 0x6) {
    len = 2;
    return ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if ((b >> 4) == 0xE) {
    len = 3;
    return ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  len = 4;
  return ((b & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool looks_like_absolute_path(std::string_view t) {
  if (t.size() >= 2 && t[0] == '/') return true;
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

std::string map_token(std::string_view token) {
  if (looks_like_absolute_path(token)) return "<path>";
  std::size_t i = token.find(":///");
  if (i != std::string_view::npos && looks_like_absolute_path(token.substr(i + 3))) {
    return std::string(token.substr(0, i)) + ":///<path>";
  }
  return std::string(token);
}

std::string map_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  std::size_t token_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (token_start == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(map_token(text.substr(token_start, end - token_start)));
    token_start = std::string_view::npos;
  };
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, len);
    if (is_white_space(c)) {
      flush(i);
    } else if (token_start == std::string_view::npos) {
      token_start = i;
    }
    i += len;
  }
  flush(text.size());
  return out;
}

std::string mask_quoted_values(std::string text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"jam=\"", "jam:\"", "jam: \"", "jam='", "jam: '"};
  for (std::string_view key : kKeys) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) continue;
    std::size_t value_start = at + key.size();
    std::size_t close = text.find(key.back(), value_start);
    if (close == std::string::npos) continue;
    text.replace(value_start, close - value_start, "<redacted>");
  }
  return text;
}

std::string truncate_chars(std::string text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (count == max_chars) {
      text.resize(i);
      text.append(kTruncatedMarker);
      return text;
    }
    std::size_t len = 1;
    decode_at(text, i, len);
    i += len;
    ++count;
  }
  return text;
}

// Characters that end a URL's authority or a parameter value in free text.
bool ends_url_part(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         std::isspace(static_cast<unsigned char>(c));
}

bool ends_param_value(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         std::isspace(static_cast<unsigned char>(c));
}

bool is_secret_param(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kNames = {"token",
                                                              "access_token",
                                                              "refresh_token",
                                                              "id_token",
                                                              "auth",
                                                              "api_key",
                                                              "apikey",
                                                              "key",
                                                              "sentry_key",
                                                              "secret",
                                                              "client_secret",
                                                              "password",
                                                              "passwd",
                                                              "pwd",
                                                              "sig",
                                                              "signature",
                                                              "x-amz-signature",
                                                              "x-amz-credential",
                                                              "x-amz-security-token"};
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (auto n : kNames)
    if (lower == n) return true;
  return false;
}

bool is_param_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string redact_url_secrets(std::string_view text) {
  // User information: scheme://user[:password]@host
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t auth_start = sep + 3;
    std::size_t auth_end = auth_start;
    while (auth_end < text.size() && !ends_url_part(text[auth_end])) ++auth_end;
    std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    std::size_t at = authority.rfind('@');
    out.append(text.substr(pos, auth_start - pos));
    if (at != std::string_view::npos) {
      out.append("<redacted>");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = auth_end;
  }
  out.append(text.substr(pos));

  // Secret-looking parameters: [?&#]name=value
  std::string result;
  result.reserve(out.size());
  std::size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    result.push_back(c);
    ++i;
    if (c != '?' && c != '&' && c != '#') continue;
    std::size_t name_end = i;
    while (name_end < out.size() && is_param_name_char(out[name_end])) ++name_end;
    if (name_end == i || name_end >= out.size() || out[name_end] != '=' ||
        !is_secret_param(std::string_view(out).substr(i, name_end - i)))
      continue;
    std::size_t value_end = name_end + 1;
    while (value_end < out.size() && !ends_param_value(out[value_end])) ++value_end;
    result.append(out, i, name_end + 1 - i);
    if (value_end > name_end + 1) result.append("<redacted>");
    i = value_end;
  }
  return result;
}

std::string redact_user_paths(std::string_view text, std::string_view marker, std::string_view separator) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(marker, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at + marker.size() - pos));
    pos = at + marker.size();
    std::size_t sep = text.find(separator, pos);
    if (sep == std::string_view::npos) {
      out.append("<user>");
      return out;
    }
    out.append("<user>");
    out.append(separator);
    pos = sep + separator.size();
  }
}

std::string redact_issue_text(std::string_view input, std::size_t max_chars) {
  std::string text = is_valid_utf8(input) ? std::string(input) : to_utf8_lossy(input);
  text = redact_url_secrets(text);
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost"})
    text = replace_all(text, prefix, "<local_url>");
  text = replace_all(text, "file://", "<file_url>://");
  text = redact_user_paths(text, "/Users/", "/");
  text = redact_user_paths(text, "/home/", "/");
  text = redact_user_paths(text, "\\\\Users\\\\", "\\\\");
  text = redact_user_paths(text, "C:\\Users\\", "\\");
  text = map_tokens(text);
  text = mask_quoted_values(std::move(text));
  return truncate_chars(std::move(text), max_chars);
}

}  // namespace marrowby::issue_reporting
