/*
 * Tests the Linux machine probe at two levels. The first is a set of pure parsers that turn
 * os-release, cpuinfo, meminfo and mount-table text into values. The second is
 * collect_machine_info, whose MachineInfo is checked through its ordered JSON for key order and
 * nulls. Fake-environment tests pin exact output, while PosixEnv tests read the running host and
 * check only ranges, since core counts and free space vary. The last test checks that the disk
 * figure comes from the mount holding the data root, and that collecting creates nothing there.
 */
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/machine_section.h"
#include "platform/machine_info.h"
#include "support/json.h"
#include "testkit/fake_env.h"

namespace marrowby::diagnostics {
namespace {

namespace fs = std::filesystem;
using platform::MountEntry;

// NAME gives the name even when PRETTY_NAME comes first. VERSION_ID wins over VERSION when both
// exist, so Debian gives "12", and VERSION alone is used otherwise, as for Fedora. Quotes of
// either kind are stripped, backslash escapes inside double quotes are undone, comment lines are
// skipped, and an empty value counts as absent.
TEST(OsRelease, NameAndVersionFromShellStyleAssignments) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux", "12"},
      {"NAME=Fedora\nVERSION=\"39 (Workstation Edition)\"\n", "Fedora", "39 (Workstation Edition)"},
      {"# comment\nNAME='Single quoted'\nVERSION_ID=\"a \\\"b\\\"\"", "Single quoted", "a \"b\""},
      {"NAME=\"\"\nVERSION_ID=\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto os = platform::parse_os_release(c.text);
    EXPECT_EQ(os.name, c.name);
    EXPECT_EQ(os.version, c.version);
  }
}

// Only the first block's model name is taken, and the count is the number of processor entries.
TEST(CpuInfo, BrandOfTheFirstProcessorAndTheCount) {
  const std::string two =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
      "processor\t: 1\nmodel name\t: Other Brand\n";
  EXPECT_EQ(platform::parse_cpu_brand(two), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(platform::count_cpuinfo_processors(two), 2u);
  // Some processors (many ARM ones) list no model name.
  EXPECT_EQ(platform::parse_cpu_brand("processor\t: 0\nBogoMIPS\t: 48.00\n"), std::nullopt);
  // A model name of only spaces counts as none, and empty text has zero processors.
  EXPECT_EQ(platform::parse_cpu_brand("model name\t:   \n"), std::nullopt);
  EXPECT_EQ(platform::count_cpuinfo_processors(""), 0u);
}

TEST(MemInfo, TotalInBytes) {
  // The kB figure is multiplied by 1024, so 16318412 kB gives 16710053888 bytes, and the MemFree
  // line is ignored.
  EXPECT_EQ(platform::parse_mem_total("MemTotal:       16318412 kB\nMemFree: 1 kB\n"), 16318412ull * 1024);
  EXPECT_EQ(platform::parse_mem_total("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(platform::parse_mem_total("MemTotal: lots\n"), std::nullopt);
  // This kB count would overflow when multiplied by 1024; the result saturates at UINT64_MAX
  // instead of wrapping.
  EXPECT_EQ(platform::parse_mem_total("MemTotal: 18446744073709551615 kB\n"), UINT64_MAX);
}

// The proc, sysfs and cgroup2 entries are dropped while tmpfs is kept. The escape \040 becomes a
// space, a line with too few fields is skipped, and the rest keep the table's order.
TEST(Mounts, ParsedInOrderWithEscapesAndWithoutKernelFileSystems) {
  const std::string text =
      "proc /proc proc rw,nosuid 0 0\n"
      "overlay / overlay rw,relatime 0 0\n"
      "sysfs /sys sysfs ro 0 0\n"
      "/dev/sda1 /media/My\\040Disk ext4 rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "garbage\n";
  const std::vector<MountEntry> expected = {{"/", "overlay"}, {"/media/My Disk", "ext4"}, {"/dev/shm", "tmpfs"}};
  EXPECT_EQ(platform::parse_mounts(text), expected);
}

TEST(Mounts, TheDeepestMountHoldingThePathIsChosen) {
  // choose_mount returns the mount point with the longest whole-component prefix of the path, not
  // its file system type.
  const std::vector<MountEntry> mounts = {{"/", "ext4"}, {"/data", "ext4"}, {"/home", "ext4"}, {"/home/me/big", "xfs"}};
  struct Case {
    const char* path;
    std::optional<fs::path> chosen;
  };
  const std::vector<Case> cases = {
      {"/home/me/.local/share/marrowby-desktop", "/home"},
      // The root is listed first and covers every path: depth decides, not order.
      {"/home/me/big/marrowby-desktop", "/home/me/big"},
      {"/home/me/big", "/home/me/big"},
      // Whole components only: /data does not cover /database.
      {"/database/x", "/"},
      {"/data/x", "/data"},
      // A path no mount covers (relative) gets the first mount.
      {"relative/root", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::choose_mount(mounts, c.path), c.chosen);
  }
  EXPECT_EQ(platform::choose_mount({}, "/home"), std::nullopt);
  // A mount stacked over another on the same point: the later one is seen.
  EXPECT_EQ(platform::choose_mount({{"/", "ext4"}, {"/srv", "ext4"}, {"/srv", "tmpfs"}}, "/srv/a"), "/srv");
}

TEST(MachineSection, ThreadsAllowedAreHalfTheCoresButAtLeastTwo) {
  // Pairs of core count and expected threads. Cores are halved rounding down, then raised to two,
  // so 5 gives 2, 7 gives 3 and 0 gives 2.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 2}, {1, 2}, {3, 2},  {5, 2}, {6, 3},
                                                                      {7, 3}, {8, 4}, {12, 6}, {16, 8}};
  for (const auto& [cores, threads] : cases) EXPECT_EQ(analysis_threads_allowed(cores), threads) << cores;
}

// The fake environment hands back these facts. The threads figure is derived from them, so 12
// cores give 6, and 1 << 34 is written as 17179869184.
TEST(MachineSection, BuiltFromTheReadingWithNullsForWhatTheSystemCannotTell) {
  testkit::FakeEnv env;
  platform::MachineFacts facts;
  facts.os_name = "Debian GNU/Linux";
  facts.os_version = "12";
  facts.cpu_brand = "Brand";
  facts.logical_cores = 12;
  facts.total_memory_bytes = 1ull << 34;
  facts.free_disk_space_bytes = 5000;
  env.set_machine_facts(facts);
  MachineInfo info = collect_machine_info(env, "/home/me");
  EXPECT_EQ(dump_compact(machine_info_to_ordered_json(info)),
            "{\"os_name\":\"Debian GNU/Linux\",\"os_version\":\"12\",\"architecture\":\"" +
                std::string(platform::build_architecture()) +
                "\",\"cpu_brand\":\"Brand\",\"logical_cores\":12,\"total_memory_bytes\":17179869184,"
                "\"free_disk_space_bytes\":5000,\"analysis_threads_allowed\":6}");

  // No processor, no disk, no os-release.
  env.set_machine_facts(platform::MachineFacts{});
  // With default facts, the strings and free disk space become null while cores and memory stay 0,
  // and 0 cores still allow 2 threads.
  info = collect_machine_info(env, "/home/me");
  EXPECT_EQ(dump_compact(machine_info_to_ordered_json(info)),
            "{\"os_name\":null,\"os_version\":null,\"architecture\":\"" + std::string(platform::build_architecture()) +
                "\",\"cpu_brand\":null,\"logical_cores\":0,\"total_memory_bytes\":0,"
                "\"free_disk_space_bytes\":null,\"analysis_threads_allowed\":2}");
}

// The architecture is fixed at compile time; on other targets the test only rules out the x86_64
// name.
TEST(MachineSection, ArchitectureIsTheBuildsOwn) {
#if defined(__x86_64__)
  EXPECT_EQ(platform::build_architecture(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(platform::build_architecture(), "aarch64");
#else
  EXPECT_NE(platform::build_architecture(), "x86_64");
#endif
}

// Counts all free blocks, including any reserved for root, times the fragment size, and returns 0
// when statvfs fails.
std::uint64_t total_free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
}

// Reads this host through PosixEnv, so only positivity, presence and the threads rule can be
// checked.
TEST(MachineSection, ARealReadingOfThisMachine) {
  platform::PosixEnv env;
  const MachineInfo info = collect_machine_info(env, fs::temp_directory_path());
  EXPECT_GT(info.logical_cores, 0u);
  EXPECT_GT(info.total_memory_bytes, 0u);
  EXPECT_EQ(info.analysis_threads_allowed, analysis_threads_allowed(info.logical_cores));
  EXPECT_TRUE(info.free_disk_space_bytes.has_value());
  EXPECT_TRUE(info.os_name.has_value());
}

// A data root on a file system of its own reports that file system's free
// space, not the root file system's listed before it.
TEST(MachineSection, TheDiskIsTheMountHoldingTheDataRoot) {
  const fs::path shm = "/dev/shm";
  struct statvfs shm_st {};
  struct statvfs root_st {};
  // Compares file system ids; when /dev/shm is missing or lives on the root file system there is
  // nothing to tell apart.
  if (::statvfs(shm.c_str(), &shm_st) != 0 || ::statvfs("/", &root_st) != 0 || shm_st.f_fsid == root_st.f_fsid) {
    GTEST_SKIP() << "no separate file system at /dev/shm";
  }
  platform::PosixEnv env;
  // Neither this data root nor its parent exists, yet the mount holding the path is still
  // /dev/shm.
  const fs::path home = shm / "marrowby-not-created" / "marrowby-desktop";
  // Free space can change while the probe runs, so the reported value need only lie between
  // readings taken before and after.
  const std::uint64_t before = total_free_bytes(shm);
  const MachineInfo info = collect_machine_info(env, home);
  const std::uint64_t after = total_free_bytes(shm);
  ASSERT_TRUE(info.free_disk_space_bytes.has_value());
  EXPECT_GE(*info.free_disk_space_bytes, std::min(before, after));
  EXPECT_LE(*info.free_disk_space_bytes, std::max(before, after));
  EXPECT_FALSE(fs::exists(home.parent_path()));
}

}  // namespace
}  // namespace marrowby::diagnostics
