#pragma once
// Opening URLs and files with the desktop's default handler.
//
// The handler program (`xdg-open`, or the program that MARROWBY_OPENER names
// in the given environment when it is set and not empty, which tests use) is
// looked up in that environment's PATH and started with that environment,
// from an argument vector, never through a shell, with standard input from
// /dev/null; it is reaped in the background, so the call returns as soon as
// the program runs. Whether the target is allowed is the caller's decision
// (the page's opener calls are scoped by the framework before they get here).
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "support/result.h"

namespace marrowby::platform {

// Starts the default handler for `target` (a URL or a path) with
// `environment`. Fails with "Failed to open {target}: {reason}" when the
// handler cannot be started.
Status open_with_default_handler(const std::string& target, const Environment& environment);

// Shows `item` selected in the file manager over the session bus that
// `environment` names (file_manager.h); when no file manager answers, opens
// the folder that holds it with the default handler.
RevealStatus reveal_in_folder(const std::filesystem::path& item, const Environment& environment);

}  // namespace marrowby::platform
