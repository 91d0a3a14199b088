/*
 * Unpacks payload package archives through the archive engine under one set of rules built by
 * package_rules: error-text callbacks and a per-entry plan that writes only regular files and
 * folders, defers symbolic links to refuse_symlink, and refuses every other entry type.
 * extract_package_archive reads a single archive file, while extract_package_chunks feeds the
 * engine a ChunkChain that joins the chunk files into one stream and can record a digest for each
 * written file. extract_payload_archive keeps only the failure text. The rules capture `env` by
 * reference, so it must outlive the extraction.
 */
#include "payload_updater/archive_extract.h"

#include <cerrno>

#include "archive/archive_engine.h"
#include "runtime_layout/payload_paths.h"
#include "support/io.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;
using archive::ArchiveEntry;
using archive::ArchiveEntryType;
using archive::ArchiveFailure;
using archive::ArchiveFailureKind;
using archive::EntryPlan;
using archive::extract_archive;
using archive::ExtractRules;
using archive::WriteFailure;

// Passed to the engine as read_block_size; the header promises reads of this size.
constexpr std::size_t kReadBlockBytes = 32768;

// Names the reader's kind for refusals whose type flag is not known; every kind not listed,
// including files, folders and links, shows as "Other".
std::string_view type_name(ArchiveEntryType type) {
  switch (type) {
    case ArchiveEntryType::HardLink: return "Link";
    case ArchiveEntryType::CharDevice: return "Char";
    case ArchiveEntryType::BlockDevice: return "Block";
    case ArchiveEntryType::Fifo: return "Fifo";
    default: return "Other";
  }
}

// Creates the folders leading to `relative` below `root`, never passing a
// symbolic link. Answers the error text for the parent folder.
Status create_real_parents(platform::Env& env, const fs::path& root, const fs::path& relative) {
  // Walks every component but the last, so for "a/b/c.txt" it ensures root/a and root/a/b and
  // never touches c.txt.
  fs::path current = root;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (std::next(it) == relative.end()) break;
    current /= *it;
    auto info = env.file_info(current);
    // An existing folder is passed through; anything else is created, or fails with a reason.
    if (info && info->type == platform::FileType::kFolder) continue;
    std::string reason;
    if (!info) {
      reason = info.error();
    } else if (info->type == platform::FileType::kNone) {
      auto made = env.create_folder(current);
      if (made) continue;
      auto now = env.file_info(current);  // made meanwhile is as good
      if (now && now->type == platform::FileType::kFolder) continue;
      reason = made.error();
    } else {
      // Any other existing type, such as a file, in the way of a parent gives the not-a-directory
      // text.
      reason = io_error_text(ENOTDIR);
    }
    // The message always names the entry's full parent, not the component that failed: a failure
    // at root/a for "a/b/c.txt" still reports root/a/b.
    return fail("Failed to create archive parent " + shown((root / relative).parent_path()) + ": " + reason);
  }
  return ok();
}

// The symbolic-link entry's handling: its place is cleared, then the entry is
// refused. No link is ever created.
Status refuse_symlink(platform::Env& env, const fs::path& destination, const ArchiveEntry& entry,
                      const fs::path& relative) {
  // The target is checked first, so a target-less link fails before anything on disk is touched.
  if (!entry.link_target) return fail("Archive symlink entry " + to_utf8_lossy(entry.path) + " is missing a target");
  if (auto st = create_real_parents(env, destination, relative); !st) return st;
  fs::path target = destination / relative;
  auto info = env.file_info(target);
  if (!info) return fail("Failed to inspect existing archive destination " + shown(target) + ": " + info.error());
  // A folder in the link's place is removed as a whole tree, any other existing type with a single
  // remove, and an empty place is left alone.
  if (info->type == platform::FileType::kFolder) {
    if (auto removed = env.remove_tree(target); !removed) {
      return fail("Failed to remove existing directory " + shown(target) + ": " + removed.error());
    }
  } else if (info->type != platform::FileType::kNone) {
    if (auto removed = env.remove(target); !removed) {
      return fail("Failed to remove existing file " + shown(target) + ": " + removed.error());
    }
  }
  // Even after the place is cleared, the result is always a failure.
  return fail(std::string(kSymlinkEntriesUnsupported));
}

}  // namespace

std::string tar_type_name(char type_flag) {
  switch (type_flag) {
    case '1': return "Link";
    case '3': return "Char";
    case '4': return "Block";
    case '6': return "Fifo";
    case '7': return "Continuous";
    case 'L': return "GNULongName";
    case 'K': return "GNULongLink";
    case 'S': return "GNUSparse";
    case 'g': return "XGlobalHeader";
    case 'x': return "XHeader";
    // The byte is widened as unsigned, so a flag of 200 shows as "__Nonexhaustive(200)" rather
    // than a negative number; 'A' shows "__Nonexhaustive(65)".
    default: return "__Nonexhaustive(" + std::to_string(static_cast<unsigned char>(type_flag)) + ")";
  }
}

std::string unsupported_entry_text(std::string_view path, std::string_view type_name) {
  return "Unsupported entry type in payload archive " + to_utf8_lossy(path) + ": " + std::string(type_name);
}

std::string unsupported_entry_text(std::string_view path, ArchiveEntryType type) {
  return unsupported_entry_text(path, type_name(type));
}

// Drops the failure's kind and keeps only its text.
Status extract_payload_archive(platform::Env& env, const fs::path& archive, const fs::path& destination) {
  auto extracted = extract_package_archive(env, archive, destination);
  if (!extracted) return fail(std::move(extracted.error().text));
  return ok();
}

namespace {

// The rules for a package archive; `archive` names it in the texts.
ExtractRules package_rules(platform::Env& env, const fs::path& archive, const fs::path& destination);

// The chunk files of a package read one after the other as one archive, each
// opened when the one before it is used up.
class ChunkChain final : public platform::ReadableFile {
 public:
  // The chunk list is held by value; `next_` indexes the chunk being read, and `current_` is empty
  // between chunks.
  ChunkChain(platform::Env& env, std::vector<fs::path> chunks) : env_(env), chunks_(std::move(chunks)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    // `next_` reaching the chunk count with no open chunk is the end of the chain, answered as a
    // zero-byte read.
    while (next_ <= chunks_.size()) {
      if (!current_) {
        if (next_ == chunks_.size()) return std::size_t{0};
        auto opened = env_.open_for_reading(chunks_[next_]);
        if (!opened) return fail("Failed to open chunk " + shown(chunks_[next_]) + ": " + opened.error());
        current_ = std::move(*opened);
      }
      auto n = current_->read(buffer, capacity);
      // The message names the chunk at `next_`, the one `current_` was opened from.
      if (!n) return fail("Failed to read chunk " + shown(chunks_[next_]) + ": " + n.error());
      // A zero-byte read means the current chunk is used up, so the loop moves on; this also skips
      // empty chunks. A zero-capacity request is answered at once so it is not taken for the end
      // of a chunk.
      if (*n > 0 || capacity == 0) return n;
      current_.reset();
      ++next_;
    }
    return std::size_t{0};
  }
  // Only ever read straight through.
  Status seek(std::uint64_t) override { return fail("a package's chunks are read in order only"); }
  // Sums the sizes that file_info reports for the chunks now; the first lookup that fails returns
  // its error without naming the chunk.
  Result<std::uint64_t> size() const override {
    std::uint64_t total = 0;
    for (const auto& chunk : chunks_) {
      auto info = env_.file_info(chunk);
      if (!info) return fail(info.error());
      total += info->size;
    }
    return total;
  }

 private:
  platform::Env& env_;
  std::vector<fs::path> chunks_;
  std::unique_ptr<platform::ReadableFile> current_;
  std::size_t next_ = 0;
};

}  // namespace

std::expected<void, ArchiveFailure> extract_package_archive(platform::Env& env, const fs::path& archive,
                                                            const fs::path& destination) {
  // The rules are built fresh for each call, with the texts naming `archive`.
  return extract_archive(env, archive, destination, package_rules(env, archive, destination));
}

std::expected<void, ArchiveFailure> extract_package_chunks(platform::Env& env, const std::vector<fs::path>& chunks,
                                                           const fs::path& archive, const fs::path& destination,
                                                           WrittenDigests* written) {
  ExtractRules rules = package_rules(env, archive, destination);
  // With no map given, no file_written callback is set.
  if (written != nullptr) {
    // Called on the writing thread only; read once the extraction is over.
    rules.file_written = [written](const fs::path& target, std::string digest) {
      // The key is lexically normalised, so two spellings of the same target share one entry.
      std::string key = target.lexically_normal().string();
      // An empty digest erases any earlier record, so a target that was later overwritten without
      // a digest has none.
      if (digest.empty()) {
        written->erase(key);
      } else {
        (*written)[std::move(key)] = std::move(digest);
      }
    };
  }
  // The chain gets its own copy of the chunk list.
  return extract_archive(env, std::make_unique<ChunkChain>(env, chunks), destination, rules);
}

namespace {

ExtractRules package_rules(platform::Env& env, const fs::path& archive, const fs::path& destination) {
  ExtractRules rules;
  rules.read_block_size = kReadBlockBytes;
  rules.see_every_header = true;
  rules.open_failed = [archive](const std::string& err) {
    return "Failed to open payload archive " + shown(archive) + ": " + err;
  };
  rules.start_failed = [archive](const std::string& err) {
    return "Failed to read payload archive " + shown(archive) + ": " + err;
  };
  rules.next_entry_failed = [](const std::string& err) { return "Failed to read archive entry: " + err; };
  // Maps the failing step to its text; a failed Create names the target for a folder but the entry
  // path for anything else.
  rules.write_failed = [](const ArchiveEntry& entry, const WriteFailure& f) {
    switch (f.step) {
      case WriteFailure::Step::Parent: return "Failed to create archive parent " + shown(f.where) + ": " + f.reason;
      case WriteFailure::Step::Contents:
        return "Failed to extract archive entry " + to_utf8_lossy(entry.path) + ": " + f.reason;
      case WriteFailure::Step::Create:
      default:
        if (entry.type == ArchiveEntryType::Directory) {
          return "Failed to create archive directory " + shown(f.where) + ": " + f.reason;
        }
        return "Failed to extract archive entry " + to_utf8_lossy(entry.path) + ": " + f.reason;
    }
  };
  // No link is ever written by these rules; the engine's check cannot fire.
  rules.link_escapes = [](const fs::path&, const std::string&) { return std::string(kSymlinkEntriesUnsupported); };
  // Captures `env` by reference and `destination` by value; each entry's path is checked for UTF-8
  // and the relative-path rule before its type is looked at.
  rules.plan = [&env, destination](const ArchiveEntry& entry) -> EntryPlan {
    if (!is_valid_utf8(entry.path)) {
      return EntryPlan::failure("Failed to decode archive entry path: the path is not valid UTF-8");
    }
    // The rule's own message becomes the failure unchanged, without the entry path.
    auto relative = runtime_layout::relative_payload_path(entry.path);
    if (!relative) return EntryPlan::failure(relative.error());
    // The header's own type decides: the tar reader reads a contiguous or
    // sparse file, or an unknown type, as a regular file.
    switch (entry.type_flag) {
      case 0: break;  // the headers could not be followed: the reader's kind decides
      case '0':
      case '5':
      case '2':
        // A regular-file, folder or link flag still refuses the entry when the reader's kind is
        // Other.
        if (entry.type == ArchiveEntryType::Other)
          return EntryPlan::failure(unsupported_entry_text(entry.path, entry.type));
        break;
      // Every other flag, such as '1', '3' or 'S', is refused by its tar name.
      default: return EntryPlan::failure(unsupported_entry_text(entry.path, tar_type_name(entry.type_flag)));
    }
    // Past the flag check, the reader's kind decides: files and folders are written at the
    // relative path, and links are deferred.
    switch (entry.type) {
      case ArchiveEntryType::File:
      case ArchiveEntryType::Directory: return EntryPlan::write(*relative);
      case ArchiveEntryType::Symlink:
        // The deferred step copies `entry` and the relative path because it runs after the plan
        // returns, while `env` is still used by reference.
        return EntryPlan::later(
            [&env, destination, entry, rel = *relative] { return refuse_symlink(env, destination, entry, rel); });
      default: return EntryPlan::failure(unsupported_entry_text(entry.path, entry.type));
    }
  };
  return rules;
}

}  // namespace

}  // namespace marrowby::payload_updater
