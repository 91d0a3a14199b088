#include "platform/env.h"

#include <string>

#include "platform/resources.h"

namespace marrowby::platform {

namespace {

// A variable that names an absolute path. The XDG conventions call relative
// values invalid, to be ignored.
std::optional<fs::path> absolute_path(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string_view trim_blanks_front(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The text inside double quotes, `text` starting right after the opening
// one, read as a shell reads it: a backslash before ", \, $ or ` stands for
// that character, before anything else it is itself. Nothing when the quotes
// do not close, or when the text would expand something the file cannot
// mean literally (an unescaped $ or `): the shell that sources the file
// would make another path of it.
std::optional<std::string> double_quoted_text(std::string_view text) {
  constexpr std::string_view kEscapable = "\"\\$`";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return out;
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '\\' && i + 1 < text.size() && kEscapable.find(text[i + 1]) != std::string_view::npos) {
      out += text[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file: a
// double-quoted "$HOME/..." or absolute path, with the shell's quoting, as
// the freedesktop format defines it and xdg-user-dirs writes it.
std::optional<fs::path> user_dirs_download(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    std::string_view rest = trim_blanks_front(line);
    if (rest.empty() || rest.front() == '#') continue;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    if (!rest.starts_with(key)) continue;
    rest = trim_blanks_front(rest.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    rest = trim_blanks_front(rest.substr(1));
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    // $HOME, only at the start, is the one expansion the format has.
    const bool from_home = rest.starts_with("$HOME");
    if (from_home) rest.remove_prefix(5);
    auto value = double_quoted_text(rest);
    if (!value) continue;
    if (from_home) {
      std::string_view tail = *value;
      if (!tail.empty() && tail.front() != '/') continue;
      while (tail.starts_with('/')) tail.remove_prefix(1);
      found = tail.empty() ? home : home / fs::path(tail);
    } else if (value->starts_with('/')) {
      found = fs::path(*value);
    }
    // A later assignment overrides an earlier one, as when the file is sourced.
  }
  return found;
}

}  // namespace

std::optional<fs::path> Env::home() const { return absolute_path(var("HOME")); }

std::optional<fs::path> Env::data_home() const {
  if (auto p = absolute_path(var("XDG_DATA_HOME"))) return p;
  if (auto h = home()) return *h / ".local/share";
  return std::nullopt;
}

std::optional<fs::path> Env::cache_home() const {
  if (auto p = absolute_path(var("XDG_CACHE_HOME"))) return p;
  if (auto h = home()) return *h / ".cache";
  return std::nullopt;
}

std::optional<fs::path> Env::config_home() const {
  if (auto p = absolute_path(var("XDG_CONFIG_HOME"))) return p;
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> Env::downloads_dir() {
  auto h = home();
  if (!h) return std::nullopt;
  if (auto config = config_home()) {
    // A missing or unreadable file means the user never moved the folder.
    if (auto text = read_file(*config / "user-dirs.dirs")) {
      if (auto dir = user_dirs_download(*text, *h)) return dir;
    }
  }
  return *h / "Downloads";
}

fs::path Env::temp_dir() const {
  if (auto p = absolute_path(var("TMPDIR"))) return *p;
  return "/tmp";
}

Result<fs::path> Env::resource_dir() {
  if (auto dir = var(kResourceDirEnv); dir && !dir->empty()) return fs::path(*dir);

  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  fs::path exe_dir = exe->parent_path();
  auto is_folder = [this](const fs::path& p) {
    auto info = target_info(p);
    return info && info->type == FileType::kFolder;
  };

  fs::path beside = exe_dir / "resources";
  if (is_folder(beside)) return beside;
  fs::path installed = exe_dir.parent_path() / "share" / "marrowby-desktop";
  if (is_folder(installed)) return installed;

  return fail("No resource folder found: neither " + beside.string() + " nor " + installed.string() + " exists and " +
              std::string(kResourceDirEnv) + " is not set");
}

}  // namespace marrowby::platform
