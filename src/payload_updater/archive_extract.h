#pragma once
// Extraction of a package archive (a gzip-compressed tar archive assembled
// from a manifest's chunks) into the updater's staging folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "payload_updater/archive_engine.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::payload_updater {

inline constexpr std::string_view kSymlinkEntriesUnsupported =
    "Runtime payload archives with symlink entries are unsupported on this platform";

// Unpacks every entry of `archive` under `destination`, in archive order.
// Only regular files and folders are written; every entry path must pass the
// relative-path rule (its message is the error, without the path). Errors:
//   "Failed to open payload archive {archive}: {system error}"
//   "Failed to read payload archive {archive}: {reader error}"   (stream cannot start)
//   "Failed to read archive entry: {reader error}"               (corrupt or truncated header)
//   "Failed to decode archive entry path: {reason}"              (path not UTF-8)
//   "Failed to create archive parent {parent}: {system error}"
//   "Failed to extract archive entry {entry path}: {error}"      (contents not read or written)
//   "Failed to create archive directory {target}: {system error}"
//   a symbolic link: its place is cleared first ("Archive symlink entry {}
//     is missing a target", "Failed to inspect existing archive destination
//     {}: {}", "Failed to remove existing directory {}: {}", "Failed to
//     remove existing file {}: {}"), then kSymlinkEntriesUnsupported;
//   "Unsupported entry type in payload archive {entry path}: {type}", type
//     being Link (hard links), Char, Block, Fifo or Other.
// A file keeps its permission bits & 0755. The archive is read in blocks of
// 32768 bytes and never held in memory. Nothing written before a failure is
// removed. Reaches the disk only through `env`.
Status extract_payload_archive(platform::Env& env, const std::filesystem::path& archive,
                               const std::filesystem::path& destination);

// "Unsupported entry type in payload archive {path}: {type}", the type being
// Link, Char, Block, Fifo or Other (the path shown with invalid UTF-8
// replaced).
std::string unsupported_entry_text(std::string_view path, ArchiveEntryType type);

}  // namespace marrowby::payload_updater
