/*
 * Serves the embedded asset table. resolve_asset normalizes the requested path, tries a fixed list
 * of candidate keys, and decodes the hit through EmbeddedAssets::get. It then takes the entry's
 * own MIME type or falls back to mime_for_path. For HTML pages with a configured policy, it builds
 * the header with page_policy from the page's and the global hash sources. All lookups are linear
 * scans over exact, case-sensitive keys.
 */
#include "framework/context.h"

#include <algorithm>

namespace marrowby::framework {

namespace {

// The suffix test is case-sensitive, so "logo.PNG" matches no entry of the type table.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only space, tab, newline and carriage return are trimmed.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  // With duplicate paths, the first entry in table order wins.
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

Result<std::optional<std::string>> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedAsset* f = find(path);
  if (!f) return std::optional<std::string>{};
  // Without a decoder, the stored bytes are copied out unchanged.
  if (!decode) return std::optional<std::string>{std::string(f->stored)};
  auto bytes = decode(f->stored);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

std::vector<CspHash> EmbeddedAssets::hash_sources(std::string_view path) const {
  std::vector<CspHash> out;
  // The page's sources come first, then the global ones; duplicates are kept.
  if (auto it = page_hashes.find(path); it != page_hashes.end()) out = it->second;
  out.insert(out.end(), global_hashes.begin(), global_hashes.end());
  return out;
}

std::string mime_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},  {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".txt", "text/plain"}, {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  // The first matching extension in table order wins; an unmatched path gets
  // "application/octet-stream".
  for (const auto& [ext, type] : kTypes)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

std::string page_policy(std::string_view csp, const std::vector<CspHash>& hashes) {
  std::vector<std::string> directives;
  std::string_view rest = csp;
  // Splits on ';' and drops parts that are blank after trimming, so "default-src 'self';; " yields
  // the single directive "default-src 'self'".
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = trim_blanks(rest.substr(0, semi));
    if (!part.empty()) directives.emplace_back(part);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  auto add_to = [&](std::string_view name, const std::string& source) {
    for (auto& d : directives) {
      std::string_view dv = d;
      // The name must be followed by a space or end the directive, so "script-src-elem ..." is not
      // taken for "script-src". A hash goes into the first matching directive, or into a new one
      // appended at the end.
      if (dv.substr(0, name.size()) == name && (dv.size() == name.size() || dv[name.size()] == ' ')) {
        d += ' ';
        d += source;
        return;
      }
    }
    directives.push_back(std::string(name) + " " + source);
  };
  for (const auto& h : hashes) add_to(h.kind == CspHashKind::script ? "script-src" : "style-src", h.source);
  // 'unsafe-inline' in script-src is only tolerable beside a hash or nonce,
  // which makes browsers ignore it; without one it would admit inline script.
  for (auto& d : directives) {
    // This is the same whole-word prefix test for "script-src"; rfind with position 0 only checks
    // the start.
    if (d.rfind("script-src", 0) != 0 || (d.size() > 10 && d[10] != ' ')) continue;
    if (d.find("'sha256-") != std::string::npos || d.find("'sha384-") != std::string::npos ||
        d.find("'sha512-") != std::string::npos || d.find("'nonce-") != std::string::npos)
      continue;
    const std::string unsafe = " 'unsafe-inline'";
    // The pattern includes its leading space, so removing every occurrence leaves single spacing,
    // e.g. "script-src 'self' 'unsafe-inline'" becomes "script-src 'self'".
    for (auto pos = d.find(unsafe); pos != std::string::npos; pos = d.find(unsafe)) d.erase(pos, unsafe.size());
  }
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  return out;
}

Result<ServedAsset> resolve_asset(const EmbeddedAssets& assets, const SecurityConfig& security,
                                  std::string_view requested_path) {
  // Only one trailing and one leading slash are removed: "//a//" becomes "/a/".
  std::string path(requested_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;

  // For "/docs/" the key is "/docs", and the tries are "/docs", "/docs.html", "/docs/index.html",
  // then "/index.html". Any unknown path therefore falls back to the index.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  const EmbeddedAsset* hit = nullptr;
  for (const auto& c : candidates) {
    hit = assets.find(c);
    if (hit) break;
  }
  if (!hit) return fail("asset not found: " + key);

  auto body = assets.get(hit->path);
  if (!body) return fail(body.error());
  ServedAsset out;
  out.path = hit->path;
  out.mime = hit->mime.empty() ? mime_for_path(hit->path) : hit->mime;
  // The hit came from the table, so get finds it and the optional holds a body.
  out.body = std::move(**body);
  // This is a prefix test, so "text/html; charset=utf-8" also counts as HTML.
  bool html = out.mime.rfind("text/html", 0) == 0;
  // Non-HTML assets, or an empty configured policy, leave csp empty.
  if (html && !security.csp.empty()) out.csp = page_policy(security.csp, assets.hash_sources(hit->path));
  return out;
}

}  // namespace marrowby::framework
