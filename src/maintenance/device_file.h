#pragma once
// The Max for Live device file Producer_Pal.amxd, looked up directly in the
// application's resource folder (platform::Env::resource_dir), and the two
// commands that hand it to the user: open it with its default handler, or
// show it selected in the file manager.
#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/app.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::maintenance {

inline constexpr const char* kProducerPalName = "Producer_Pal.amxd";
inline constexpr std::uint64_t kProducerPalMinimumSize = 1'000'000;
inline constexpr const char* kProducerPalNotFound =
    "Producer_Pal.amxd not found (run scripts/fetch-producer-pal-mit.mjs)";
inline constexpr const char* kProducerPalRevealFailed = "Failed to reveal Producer_Pal.amxd in Explorer.";

// The device file's path when anything of that name is in the resource
// folder (links followed; a folder counts), else kProducerPalNotFound.
Result<std::filesystem::path> resolve_producer_pal_path(platform::Env& env);

// Success when what `path` names (links followed) is at least
// kProducerPalMinimumSize bytes long; else the incomplete-file message with
// its length, or the system's text when it cannot be looked at.
Status check_producer_pal_size(platform::Env& env, const std::filesystem::path& path);

// Finds and checks the file, then hands its path to the application's
// opener; the opener's error text is answered unchanged.
Status open_producer_pal_amxd(const framework::AppHandle& app);

// Finds and checks the file, then shows it in the file manager
// (Env::reveal_in_folder): kProducerPalRevealFailed when the file manager
// refuses, the opener's text when none answered and the folder could not be
// opened either.
Status reveal_producer_pal_amxd(const framework::AppHandle& app);

}  // namespace marrowby::maintenance
