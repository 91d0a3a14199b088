#include "payload_updater/archive_extract.h"

#include <system_error>

#include "payload_updater/archive_engine.h"
#include "payload_updater/payload_paths.h"
#include "support/io.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlockBytes = 32768;

std::string shown(const fs::path& p) { return to_utf8_lossy(p.string()); }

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
Status create_real_parents(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (std::next(it) == relative.end()) break;
    current /= *it;
    std::error_code ec;
    auto st = fs::symlink_status(current, ec);
    if (st.type() == fs::file_type::directory) continue;
    std::string reason;
    if (st.type() == fs::file_type::not_found) {
      if (fs::create_directory(current, ec) || !ec) continue;
      reason = io_error_text(ec);
    } else if (ec) {
      reason = io_error_text(ec);
    } else {
      reason = io_error_text(ENOTDIR);
    }
    return fail("Failed to create archive parent " + shown((root / relative).parent_path()) + ": " + reason);
  }
  return ok();
}

// The symbolic-link entry's handling: its place is cleared, then the entry is
// refused. No link is ever created.
Status refuse_symlink(const fs::path& destination, const ArchiveEntry& entry, const fs::path& relative) {
  if (!entry.link_target) return fail("Archive symlink entry " + to_utf8_lossy(entry.path) + " is missing a target");
  if (auto st = create_real_parents(destination, relative); !st) return st;
  fs::path target = destination / relative;
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (st.type() != fs::file_type::not_found) {
    if (ec) return fail("Failed to inspect existing archive destination " + shown(target) + ": " + io_error_text(ec));
    if (st.type() == fs::file_type::directory) {
      fs::remove_all(target, ec);
      if (ec) return fail("Failed to remove existing directory " + shown(target) + ": " + io_error_text(ec));
    } else {
      fs::remove(target, ec);
      if (ec) return fail("Failed to remove existing file " + shown(target) + ": " + io_error_text(ec));
    }
  }
  return fail(std::string(kSymlinkEntriesUnsupported));
}

}  // namespace

std::string unsupported_entry_text(std::string_view path, ArchiveEntryType type) {
  return "Unsupported entry type in payload archive " + to_utf8_lossy(path) + ": " + std::string(type_name(type));
}

Status extract_payload_archive(const fs::path& archive, const fs::path& destination) {
  ExtractRules rules;
  rules.read_block_size = kReadBlockBytes;
  rules.open_failed = [&](const std::string& err) {
    return "Failed to open payload archive " + shown(archive) + ": " + err;
  };
  rules.start_failed = [&](const std::string& err) {
    return "Failed to read payload archive " + shown(archive) + ": " + err;
  };
  rules.next_entry_failed = [](const std::string& err) { return "Failed to read archive entry: " + err; };
  rules.write_failed = [](const ArchiveEntry& entry, const WriteFailure& f) {
    switch (f.step) {
      case WriteFailure::Step::Parent:
        return "Failed to create archive parent " + shown(f.where) + ": " + f.reason;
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
  rules.plan = [&](const ArchiveEntry& entry) -> EntryPlan {
    if (!is_valid_utf8(entry.path)) {
      return EntryPlan::failure("Failed to decode archive entry path: the path is not valid UTF-8");
    }
    auto relative = relative_payload_path(entry.path);
    if (!relative) return EntryPlan::failure(relative.error());
    switch (entry.type) {
      case ArchiveEntryType::File:
      case ArchiveEntryType::Directory:
        return EntryPlan::write(*relative);
      case ArchiveEntryType::Symlink:
        return EntryPlan::later([&destination, entry, rel = *relative] {
          return refuse_symlink(destination, entry, rel);
        });
      default:
        return EntryPlan::failure(unsupported_entry_text(entry.path, entry.type));
    }
  };
  return extract_archive(archive, destination, rules);
}

}  // namespace marrowby::payload_updater
