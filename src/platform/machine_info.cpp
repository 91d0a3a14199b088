/*
 * Collects facts about the running machine from system text files and sysconf. read_machine_facts
 * reads os-release, /proc/cpuinfo, /proc/meminfo and /proc/self/mounts whole, passes each text to
 * a pure parser, and fills gaps from sysconf. Free disk space comes from statvfs on the mount that
 * choose_mount picks for a path. Any source that cannot be read leaves its field empty or 0.
 */
#include "platform/machine_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/text.h"

namespace marrowby::platform {

namespace {

// An all-blank input gives an empty view, and " \tx y\n" gives "x y".
std::string_view trim_ascii(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Calls `line` for every line of `text`, without its line end.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
  // A last line without '\n' is still passed, and text ending in '\n' yields no empty line after
  // it: "a\n\nb" passes "a", "", "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A value of os-release: double quotes allow \" \\ \$ \` escapes, single
// quotes take everything literally, unquoted text takes backslash escapes.
std::string unquote_shell_value(std::string_view value) {
  // The backslash test comes before the double-quote test, so inside double quotes any escaped
  // character is taken as it stands, and a backslash that ends the value is kept. Quoted and
  // unquoted runs join: ab'c d' gives "abc d"; an unclosed quote takes the rest.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads to the end of the stream rather than by the file's size; nothing when the file cannot be
// opened or reading sets badbit, an empty text for an empty file.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

// Decodes the octal escapes (\040 for a blank, \011, \012, \134) that the
// kernel writes into mount points.
std::string decode_mount_field(std::string_view field) {
  // An escape is a backslash with exactly three octal digits after it; anything else is copied
  // unchanged. "\040" gives 0*64 + 4*8 + 0 = 32, a blank, so "/mnt/my\040disk" becomes "/mnt/my
  // disk".
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Kernel file systems that hold no user files: their free space says
// nothing about the disk.
constexpr std::array<std::string_view, 20> kVirtualFileSystems = {
    "proc",    "sysfs",       "cgroup", "cgroup2",  "devpts",     "mqueue",   "debugfs",
    "tracefs", "securityfs",  "pstore", "bpf",      "configfs",   "fusectl",  "hugetlbfs",
    "autofs",  "binfmt_misc", "nsfs",   "efivarfs", "rpc_pipefs", "selinuxfs"};

// Exact, case-sensitive match: tmpfs, overlay and any type not listed are kept.
bool is_virtual_file_system(std::string_view type) {
  return std::find(kVirtualFileSystems.begin(), kVirtualFileSystems.end(), type) != kVirtualFileSystems.end();
}

// Whether `prefix` is `path` or one of its ancestors, component by component.
bool contains_path(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  // Walks both paths in step, so "/home" contains "/home/user" but not "/homework"; "/" contains
  // every absolute path, and a relative path never lies under an absolute prefix.
  auto p = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++p) {
    // A trailing separator reads as an empty last component.
    if (it->empty() && std::next(it) == prefix.end()) return true;
    if (p == path.end() || *p != *it) return false;
  }
  return true;
}

std::size_t component_count(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// Keys are not trimmed, so "NAME = x" is ignored. Values are unquoted before the empty test, so
// NAME="" counts as absent, and a later line with the same key replaces an earlier one. With
// VERSION="22.04 LTS" and VERSION_ID="22.04" the version is "22.04".
OsRelease parse_os_release(std::string_view text) {
  OsRelease out;
  std::optional<std::string> version;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    std::string value = unquote_shell_value(line.substr(eq + 1));
    if (value.empty()) return;
    if (key == "NAME") out.name = std::move(value);
    if (key == "VERSION_ID") out.version = std::move(value);
    if (key == "VERSION") version = std::move(value);
  });
  if (!out.version) out.version = std::move(version);
  return out;
}

// Only the first "model name" line counts: once brand is set, even to a blank, later lines are
// skipped, and a blank becomes nothing at the end.
std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo) {
  std::optional<std::string> brand;
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (brand) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (trim_ascii(line.substr(0, colon)) != "model name") return;
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    brand = value.empty() ? std::string() : to_utf8_lossy(value);
  });
  if (brand && brand->empty()) return std::nullopt;
  return brand;
}

// Keys are trimmed because cpuinfo pads them ("processor\t: 0"); entries for processors 0 to 7
// give 8.
std::uint64_t count_cpuinfo_processors(std::string_view cpuinfo) {
  std::uint64_t count = 0;
  for_each_line(cpuinfo, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trim_ascii(line.substr(0, colon)) == "processor") ++count;
  });
  return count;
}

// The first MemTotal line that parses is taken; one with an unusable number or unit is skipped,
// and a missing unit counts as kB. "MemTotal: 16318460 kB" gives 16318460 * 1024 = 16710103040
// bytes; a count above UINT64_MAX / 1024 saturates at UINT64_MAX.
std::optional<std::uint64_t> parse_mem_total(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  for_each_line(meminfo, [&](std::string_view line) {
    if (total || !line.starts_with("MemTotal:")) return;
    std::string_view rest = trim_ascii(line.substr(9));
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || end == rest.data()) return;
    const std::string_view unit = trim_ascii(std::string_view(end, rest.data() + rest.size() - end));
    if (!unit.empty() && unit != "kB") return;
    if (kib > UINT64_MAX / 1024) {
      total = UINT64_MAX;
    } else {
      total = kib * 1024;
    }
  });
  return total;
}

std::vector<MountEntry> parse_mounts(std::string_view mounts) {
  std::vector<MountEntry> out;
  for_each_line(mounts, [&](std::string_view line) {
    // device mount-point type options dump pass
    std::array<std::string_view, 3> fields;
    std::size_t found = 0;
    // Splits on blanks only, runs of them counting as one; a line with fewer than three fields is
    // skipped.
    while (found < fields.size()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto end = line.find(' ');
      fields[found++] = line.substr(0, end);
      if (end == std::string_view::npos) {
        line = {};
      } else {
        line.remove_prefix(end);
      }
    }
    if (found < fields.size()) return;
    std::string point = decode_mount_field(fields[1]);
    // Points that are not absolute after decoding, or of a virtual type, are dropped.
    if (point.empty() || point.front() != '/' || is_virtual_file_system(fields[2])) return;
    out.push_back(MountEntry{std::filesystem::path(std::move(point)), std::string(fields[2])});
  });
  return out;
}

// The test depth >= best_depth lets the later of equally deep mounts win: with "/", "/home" and a
// later "/home", the path "/home/u/f" gets the third entry (depth 2 over 1). When no mount
// contains the path, the first listed is returned.
std::optional<std::filesystem::path> choose_mount(const std::vector<MountEntry>& mounts,
                                                  const std::filesystem::path& path) {
  if (mounts.empty()) return std::nullopt;
  const MountEntry* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& mount : mounts) {
    if (!contains_path(mount.mount_point, path)) continue;
    const std::size_t depth = component_count(mount.mount_point.lexically_normal());
    if (!best || depth >= best_depth) {
      best = &mount;
      best_depth = depth;
    }
  }
  return best ? best->mount_point : mounts.front().mount_point;
}

MachineFacts read_machine_facts(const std::filesystem::path& near) {
  MachineFacts facts;

  auto os_release = read_text_file("/etc/os-release");
  if (!os_release) os_release = read_text_file("/usr/lib/os-release");
  if (os_release) {
    OsRelease os = parse_os_release(*os_release);
    if (os.name) facts.os_name = to_utf8_lossy(*os.name);
    if (os.version) facts.os_version = to_utf8_lossy(*os.version);
  }

  const auto cpuinfo = read_text_file("/proc/cpuinfo");
  // Counting cpuinfo's processor entries serves only when sysconf gives 0 or fails.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) {
    facts.logical_cores = static_cast<std::uint64_t>(online);
  } else if (cpuinfo) {
    facts.logical_cores = count_cpuinfo_processors(*cpuinfo);
  }
  // The brand is looked for only when a core count is known.
  if (cpuinfo && facts.logical_cores > 0) facts.cpu_brand = parse_cpu_brand(*cpuinfo);

  if (const auto meminfo = read_text_file("/proc/meminfo")) {
    if (auto total = parse_mem_total(*meminfo)) facts.total_memory_bytes = *total;
  }
  // Page count times page size covers a meminfo that is missing or has no usable MemTotal: 4194304
  // pages of 4096 bytes give 17179869184.
  if (facts.total_memory_bytes == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      facts.total_memory_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
  }

  if (const auto mounts_text = read_text_file("/proc/self/mounts")) {
    std::error_code ec;
    std::filesystem::path where = std::filesystem::absolute(near, ec);
    // A failed absolute() keeps `near` as given; a relative path matches no mount, so choose_mount
    // falls back to the first.
    if (ec) where = near;
    // Links in the part that exists lead to where the data really is.
    auto resolved = std::filesystem::weakly_canonical(where, ec);
    if (!ec) where = std::move(resolved);
    if (auto mount = choose_mount(parse_mounts(*mounts_text), where.lexically_normal())) {
      struct statvfs st {};
      if (::statvfs(mount->c_str(), &st) == 0) {
        // All free blocks, the root reserve included.
        facts.free_disk_space_bytes = static_cast<std::uint64_t>(st.f_bfree) * static_cast<std::uint64_t>(st.f_frsize);
      }
    }
  }
  return facts;
}

}  // namespace marrowby::platform
