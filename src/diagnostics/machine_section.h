#pragma once
// The machine section of the diagnostics snapshot: operating system,
// processor, memory, the free space of the file system holding the data root
// and the number of analysis threads the machine can afford. Read afresh on
// every call through the Env (platform/machine_info.h); never fails: what the
// system cannot tell is null or 0.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/machine_info.h"
#include "support/json.h"

namespace marrowby::diagnostics {

struct MachineInfo {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::string architecture;
  std::optional<std::string> cpu_brand;
  std::uint64_t logical_cores = 0;
  std::uint64_t total_memory_bytes = 0;
  std::optional<std::uint64_t> free_disk_space_bytes;
  std::uint64_t analysis_threads_allowed = 2;

  bool operator==(const MachineInfo&) const = default;
};

OrderedJson machine_info_to_ordered_json(const MachineInfo& info);

// The larger of 2 and half of `logical_cores` (rounded down).
std::uint64_t analysis_threads_allowed(std::uint64_t logical_cores);

// The section from one reading.
MachineInfo machine_info_from_facts(const platform::MachineFacts& facts);

MachineInfo collect_machine_info(platform::Env& env, const std::filesystem::path& home);

}  // namespace marrowby::diagnostics
