#include "service_manager/service_manager.h"
#include "service_manager/detail.h"
#include "support/io.h"

namespace marrowby::service_manager {

void write_pid_file(const fs::path& home, std::string_view file_name, std::uint32_t pid) {
  const fs::path run = home / "run";
  if (!create_dirs(run)) return;
  (void)write_file(run / file_name, std::to_string(pid));
}

void write_pid_files(const ServiceManager& manager) {
  for (Service s : kServices) {
    const auto& slot = manager.service(s);
    if (slot.process && !slot.process->empty()) {
      write_pid_file(manager.config().reelhall_home, pid_file_name(s), slot.process->id());
    }
  }
}

void remove_pid_file(const fs::path& home, std::string_view file_name) {
  std::error_code ec;
  fs::remove(home / "run" / file_name, ec);
}

void cleanup_orphans(const ServiceManager& manager) {
  const fs::path run = manager.config().reelhall_home / "run";
  if (!detail::path_exists(run)) return;
  for (Service s : kServices) {
    const fs::path file = run / pid_file_name(s);
    if (detail::path_exists(file)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
}

}  // namespace marrowby::service_manager
