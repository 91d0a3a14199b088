#include "maintenance/database_reset.h"

#include <filesystem>
#include <limits>
#include <string>

#include "service_manager/service_manager.h"
#include "service_manager/start.h"
#include "support/poison_mutex.h"
#include "support/text.h"

namespace marrowby::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResetAction = "reset the database";

}  // namespace

Result<CleanupResult> reset_database(const framework::AppHandle& app, const config::AppConfig& config) {
  platform::Env& env = app.env();
  const fs::path db = config.reelhall_home / "db";
  auto found = env.target_info(db);
  if (!found || found->type == platform::FileType::kNone) return CleanupResult{};
  // Through a linked db folder the files deleted would be those of whatever
  // folder it leads to.
  if (auto own = env.file_info(db); own && own->type == platform::FileType::kLink) {
    return fail(failed_to(kResetAction, to_utf8_lossy(db.string()) +
                                            " is a symbolic link, and the reset deletes only files inside the "
                                            "data root. Remove the link to reset the database"));
  }

  // Starts first, then the slot: the order start_services takes them in.
  const service_manager::StartHold starts = service_manager::hold_starts();
  auto slot = app.state<service_manager::ServiceManagerSlot>();
  auto guard = slot->lock();
  if (!guard) return fail(kPoisonedLockText);
  auto& manager = **guard;
  // The data root's services lock, as start_services takes it: the services
  // another shell runs on this data root use the database, and a start there
  // must not begin while the files go. This process holds it already when
  // the manager in the slot is of this data root.
  std::shared_ptr<platform::HeldLock> data_root_lock;
  if (manager && manager->data_root_lock() && manager->config().reelhall_home == config.reelhall_home) {
    data_root_lock = manager->data_root_lock();
  } else {
    auto taken = service_manager::lock_data_root(env, config.reelhall_home, kResetAction);
    if (!taken) return fail(taken.error());
    data_root_lock = std::move(*taken);
  }
  if (manager) {
    // A service that outlived its stop may still write the database.
    if (auto stopped = service_manager::stop_all(*manager); !stopped) return fail(stopped.error());
  }

  auto entries = env.list_folder(db);
  // A db of the wrong kind gets this far: its system text alone would not
  // say which path is wrong.
  if (!entries) return fail(failed_to("list " + shown(db), entries.error()));
  std::uint64_t total = 0;
  std::string failures;
  for (const auto& entry : *entries) {
    const fs::path path = db / entry.name;
    auto info = env.file_info(path);
    if (!info || info->type == platform::FileType::kNone || info->type == platform::FileType::kFolder) continue;
    const std::uint64_t size = info->type == platform::FileType::kLink ? 0 : info->size;
    if (auto removed = env.remove(path); !removed) {
      if (!failures.empty()) failures += "; ";
      failures += failed_to("delete " + to_utf8_lossy(path.string()), removed.error());
      continue;
    }
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  }
  if (!failures.empty()) return fail(failures);
  return CleanupResult{total};
}

}  // namespace marrowby::maintenance
