/*
 * Looks at one data-root folder without following a final link, and answers a user-facing error
 * only when that folder is itself a symbolic link.
 */
#include "config/data_folders.h"

#include <string>

#include "support/text.h"

namespace marrowby::config {

Status refuse_linked_data_folder(platform::Env& env, const std::filesystem::path& folder) {
  auto info = env.file_info(folder);
  if (!info || info->type != platform::FileType::kLink) return ok();
  return fail(to_utf8_lossy(folder.string()) +
              " is a symbolic link: the shell writes only inside the data root's own folders. Remove the link to "
              "continue.");
}

}  // namespace marrowby::config
