#pragma once
// Unpacks a gzip-compressed tar archive into a folder under a caller's rules.
//
// The archive is read through libarchive (gzip filter, tar formats ustar, GNU
// and pax) on the calling thread, while a second thread creates the folders,
// files and links, so decompression and writing overlap; at most a few
// batches of 4 MiB are in flight, whatever the archive's size.
//
// Everything it does to the disk goes through the Env it is handed.
//
// What the engine guarantees whatever the rules say:
//  - nothing is ever written through a symbolic link: a file, folder or link
//    whose parent path passes through a symbolic link fails the extraction;
//  - a regular file gets the header's permission bits & 0755 (never setuid,
//    setgid, sticky, group or world write, or an owner); a folder gets them
//    & 0755 | 0700, applied after everything inside it was written, so it
//    stays writable and removable;
//  - the archive file and every file written are opened close-on-exec;
//  - modification times of files and folders are restored;
//  - every symbolic link created is checked once the archive is done: one
//    whose target, resolved inside the destination (following the links
//    there), leaves the destination fails the extraction;
//  - the archive file and every file written are closed on every path.
// Nothing written before a failure is removed; callers remove the folder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::archive {

enum class ArchiveEntryType { File, Directory, Symlink, HardLink, CharDevice, BlockDevice, Fifo, Other };

// One archive entry as the tar reader delivers it (long names, long links and
// pax headers already applied).
struct ArchiveEntry {
  std::string path;  // as the archive holds it (bytes, not necessarily UTF-8)
  ArchiveEntryType type = ArchiveEntryType::Other;
  // The link's target (symbolic links) or the linked entry's path (hard
  // links), as the archive holds it; nothing when the header names none.
  std::optional<std::string> link_target;
  std::uint32_t mode = 0;  // the header's permission bits
  std::optional<std::int64_t> mtime_seconds;
  long mtime_nanoseconds = 0;
  std::int64_t size = 0;
  // The type flag of the tar header the entry came from ('0', '5', '7', 'S',
  // 'g', ...) when ExtractRules::see_every_header is set and the headers
  // could be followed; 0 otherwise.
  char type_flag = 0;
};

// What the rules make of one entry.
struct EntryPlan {
  enum class Action {
    Skip,   // the entry is passed over
    Write,  // the entry is created at `relative` (files, folders, links)
    Fail,   // the extraction ends with `error`
    Run,    // `run` is called once everything before has been written; an
            // error it answers ends the extraction
  };
  Action action = Action::Skip;
  std::filesystem::path relative;       // Write: the target, relative to the destination
  std::filesystem::path link_relative;  // Write of a hard link: the linked entry, relative
  std::string error;                    // Fail
  std::function<Status()> run;          // Run

  static EntryPlan skip() { return {}; }
  static EntryPlan write(std::filesystem::path relative, std::filesystem::path link_relative = {}) {
    EntryPlan p;
    p.action = Action::Write;
    p.relative = std::move(relative);
    p.link_relative = std::move(link_relative);
    return p;
  }
  static EntryPlan failure(std::string error) {
    EntryPlan p;
    p.action = Action::Fail;
    p.error = std::move(error);
    return p;
  }
  static EntryPlan later(std::function<Status()> run) {
    EntryPlan p;
    p.action = Action::Run;
    p.run = std::move(run);
    return p;
  }
};

// Where writing one entry failed.
struct WriteFailure {
  enum class Step {
    Parent,    // a parent folder of a file or link could not be made
    Create,    // the entry itself could not be created
    Contents,  // a file's contents could not be read from the archive or written
  };
  Step step = Step::Create;
  std::filesystem::path where;  // Parent: the parent folder; otherwise the target
  std::string reason;           // the system's or the reader's text
};

struct ExtractRules {
  std::function<EntryPlan(const ArchiveEntry&)> plan;
  // The archive file cannot be opened (the system's text).
  std::function<std::string(const std::string&)> open_failed;
  // The gzip and tar stream cannot be started (the reader's text).
  std::function<std::string(const std::string&)> start_failed;
  // The next entry cannot be read (the reader's text).
  std::function<std::string(const std::string&)> next_entry_failed;
  // Writing one entry failed.
  std::function<std::string(const ArchiveEntry&, const WriteFailure&)> write_failed;
  // A symbolic link that was written points outside the destination; called
  // with the link's path relative to the destination and its target.
  std::function<std::string(const std::filesystem::path&, const std::string&)> link_escapes;
  // Bytes read from the archive file per read.
  std::size_t read_block_size = 32768;
  // When set, the engine decompresses the archive itself and follows its tar
  // headers: every entry carries its header's type flag, and the headers
  // the tar reader applies without an entry of their own (a pax global
  // header 'g', Solaris 'X' and 'A', a GNU volume header 'V') reach `plan`
  // too, in archive order, as entries of type Other whose path is the
  // header's name; a plan for them other than Fail passes them over.
  bool see_every_header = false;
  // When set, called on the writing thread as each regular file is closed,
  // with its target (destination / relative path) and the SHA-256 (lower-case
  // hex) of the bytes written to it, so that a caller checking the files need
  // not read them back; and with an empty digest when a link replaces what
  // was at a target. Nothing is reported for a file whose writing failed.
  std::function<void(const std::filesystem::path&, std::string)> file_written;
};

// Which of the rules' texts ended an extraction, for callers that decide on
// it (whether to try again, how to report it) without reading the text.
enum class ArchiveFailureKind {
  kOpen,         // open_failed: the archive file cannot be opened
  kStart,        // start_failed: the stream cannot be started
  kNextEntry,    // next_entry_failed: a header cannot be read (corrupt or cut short)
  kRefused,      // a plan's failure
  kWrite,        // write_failed: an entry cannot be written, or its contents read
  kLinkEscapes,  // link_escapes
  kRun,          // the error of a plan's `run`
};

struct ArchiveFailure {
  ArchiveFailureKind kind = ArchiveFailureKind::kOpen;
  std::string text;  // as the rules made it
};

std::expected<void, ArchiveFailure> extract_archive(platform::Env& env, const std::filesystem::path& archive,
                                                    const std::filesystem::path& destination,
                                                    const ExtractRules& rules);

// The same for an archive already open as `source` (read from its current
// position to its end); `open_failed` is never called.
std::expected<void, ArchiveFailure> extract_archive(platform::Env& env, std::unique_ptr<platform::ReadableFile> source,
                                                    const std::filesystem::path& destination,
                                                    const ExtractRules& rules);

// Whether `link` (relative to `root`) resolves inside `root` when its target
// and every link met on the way are followed inside `root`. A missing
// component ends the walk inside. Absolute targets, a ".." above `root` and
// more than 40 links on the way count as leaving.
bool symlink_stays_inside(platform::Env& env, const std::filesystem::path& root, const std::filesystem::path& link);

}  // namespace marrowby::archive
