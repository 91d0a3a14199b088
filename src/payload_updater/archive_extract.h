#pragma once
// Extraction of a package archive (a gzip-compressed tar archive assembled
// from a manifest's chunks) into the updater's staging folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_engine.h"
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
//   "Unsupported entry type in payload archive {entry path}: {type}" for every
//     header that is not a regular file ('0' or NUL), a folder ('5') or a
//     symbolic link ('2'), the type named by tar_type_name: hard links,
//     devices, fifos, contiguous files, GNU sparse files, pax global headers
//     and every other type flag. Pax extended headers and GNU long names and
//     links are applied to the entry after them.
// A file keeps its permission bits & 0755. The archive is read in blocks of
// 32768 bytes and never held in memory. Nothing written before a failure is
// removed. Reaches the disk only through `env`.
Status extract_payload_archive(platform::Env& env, const std::filesystem::path& archive,
                               const std::filesystem::path& destination);

// extract_payload_archive with the kind of its failure beside the text: an
// entry whose contents could not be written is kWrite (worth a second
// attempt in an emptied folder), a refused entry kRefused, a damaged header
// kNextEntry, and so on.
std::expected<void, archive::ArchiveFailure> extract_package_archive(platform::Env& env,
                                                                     const std::filesystem::path& archive,
                                                                     const std::filesystem::path& destination);

// extract_package_archive reading the archive from its chunk files, one after
// the other, instead of from one file; `archive` is the name the texts give
// it. A chunk that cannot be opened or read midway is "Failed to open chunk
// {chunk}: {error}" or "Failed to read chunk {chunk}: {error}" within the
// entry's text. The chunks are neither checked nor removed: check them
// (verify_package_chunks) first. `written`, when given, receives for each
// file written its target (lexically normal) and the SHA-256 (lower-case hex)
// of the bytes written to it, the last write of a target winning; a target
// a link took over, or whose digest could not be taken, has none.
using WrittenDigests = std::unordered_map<std::string, std::string>;
std::expected<void, archive::ArchiveFailure> extract_package_chunks(platform::Env& env,
                                                                    const std::vector<std::filesystem::path>& chunks,
                                                                    const std::filesystem::path& archive,
                                                                    const std::filesystem::path& destination,
                                                                    WrittenDigests* written = nullptr);

// The name an entry's type flag shows in the refusal: Link ('1'), Char
// ('3'), Block ('4'), Fifo ('6'), Continuous ('7'), GNULongName ('L'),
// GNULongLink ('K'), GNUSparse ('S'), XGlobalHeader ('g'), XHeader ('x'),
// and "__Nonexhaustive(<the byte in decimal>)" for any other byte.
std::string tar_type_name(char type_flag);

// "Unsupported entry type in payload archive {path}: {type}" (the path shown
// with invalid UTF-8 replaced).
std::string unsupported_entry_text(std::string_view path, std::string_view type_name);
// The same with the type named from the reader's kind alone (Link, Char,
// Block, Fifo or Other), for entries whose type flag is not known.
std::string unsupported_entry_text(std::string_view path, archive::ArchiveEntryType type);

}  // namespace marrowby::payload_updater
