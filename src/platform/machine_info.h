#pragma once
// What the system tells about the machine the shell runs on: the operating
// system (/etc/os-release), the processors (/proc/cpuinfo and the online
// count), physical memory (/proc/meminfo) and the free space of the file
// system that holds a given path, chosen among the mounts of
// /proc/self/mounts by the longest mount point that contains the path.
//
// Reading never fails: what cannot be read is left empty or 0. The parsers
// below are pure, so the rules are tested on texts of the test's own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby::platform {

// The processor architecture this build was compiled for ("x86_64",
// "aarch64", ...), not detected at run time.
std::string_view build_architecture();

struct MachineFacts {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> cpu_brand;  // of the first processor listed
  std::uint64_t logical_cores = 0;
  std::uint64_t total_memory_bytes = 0;
  // Total free bytes (the root reserve included, not the share left to this
  // user) of the chosen mount; nothing when no mount is known or it cannot
  // be queried.
  std::optional<std::uint64_t> free_disk_space_bytes;

  bool operator==(const MachineFacts&) const = default;
};

struct OsRelease {
  std::optional<std::string> name;     // NAME
  std::optional<std::string> version;  // VERSION_ID, else VERSION
};
// os-release(5) text: KEY=value lines, values optionally quoted with shell
// quoting; empty values count as absent.
OsRelease parse_os_release(std::string_view text);

// The first "model name" of /proc/cpuinfo text, trimmed; nothing when none
// or it is blank.
std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo);
// The number of "processor" entries in /proc/cpuinfo text.
std::uint64_t count_cpuinfo_processors(std::string_view cpuinfo);

// MemTotal of /proc/meminfo text in bytes (the file counts kB).
std::optional<std::uint64_t> parse_mem_total(std::string_view meminfo);

struct MountEntry {
  std::filesystem::path mount_point;
  std::string fs_type;

  bool operator==(const MountEntry&) const = default;
};
// The mounts of /proc/self/mounts text in their order, octal escapes (\040)
// decoded, kernel file systems that hold no files of a user (proc, sysfs,
// cgroup, devpts, ...) left out.
std::vector<MountEntry> parse_mounts(std::string_view mounts);

// The mount whose point contains `path` by whole components with the most
// components (the last listed of equal ones, as the kernel stacks them); the
// first mount when none contains it; nothing for an empty list. `path` is
// compared as given: make it absolute first.
std::optional<std::filesystem::path> choose_mount(const std::vector<MountEntry>& mounts,
                                                  const std::filesystem::path& path);

// A fresh reading; the disk is the mount chosen for `near` (made absolute
// against the working folder, links in it resolved as far as it exists).
MachineFacts read_machine_facts(const std::filesystem::path& near);

}  // namespace marrowby::platform
