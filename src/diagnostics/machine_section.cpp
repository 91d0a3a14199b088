/*
 * Turns one platform reading of the machine into the diagnostics machine section and writes it as
 * JSON. collect_machine_info asks the Env for fresh facts for the data root, and
 * machine_info_from_facts copies them, taking the architecture from platform::build_architecture
 * rather than from the reading and deriving the thread allowance. machine_info_to_ordered_json
 * passes the optional fields through json_or_null.
 */
#include "diagnostics/machine_section.h"

#include <algorithm>

namespace marrowby::diagnostics {

std::uint64_t analysis_threads_allowed(std::uint64_t logical_cores) {
  // Half the cores rounded down, with 2 as the floor: 0 or 3 cores give 2, and 12 give 6.
  return std::max<std::uint64_t>(2, logical_cores / 2);
}

MachineInfo machine_info_from_facts(const platform::MachineFacts& facts) {
  MachineInfo info;
  info.os_name = facts.os_name;
  info.os_version = facts.os_version;
  info.architecture = std::string(platform::build_architecture());
  info.cpu_brand = facts.cpu_brand;
  info.logical_cores = facts.logical_cores;
  info.total_memory_bytes = facts.total_memory_bytes;
  info.free_disk_space_bytes = facts.free_disk_space_bytes;
  info.analysis_threads_allowed = analysis_threads_allowed(facts.logical_cores);
  return info;
}

MachineInfo collect_machine_info(platform::Env& env, const std::filesystem::path& home) {
  return machine_info_from_facts(env.machine_facts(home));
}

OrderedJson machine_info_to_ordered_json(const MachineInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["os_name"] = json_or_null(info.os_name);
  out["os_version"] = json_or_null(info.os_version);
  out["architecture"] = info.architecture;
  out["cpu_brand"] = json_or_null(info.cpu_brand);
  out["logical_cores"] = info.logical_cores;
  out["total_memory_bytes"] = info.total_memory_bytes;
  out["free_disk_space_bytes"] = json_or_null(info.free_disk_space_bytes);
  out["analysis_threads_allowed"] = info.analysis_threads_allowed;
  return out;
}

}  // namespace marrowby::diagnostics
