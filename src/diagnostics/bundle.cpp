#include "diagnostics/bundle.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "archive/libarchive.h"
#include "support/text.h"

namespace marrowby::diagnostics {

namespace {

namespace fs = std::filesystem;

// Up to `limit` bytes from the file's current position; stops early at its
// end.
Result<std::string> read_up_to(platform::ReadableFile& file, std::uint64_t limit) {
  std::string out;
  out.resize(static_cast<std::size_t>(limit));
  std::size_t used = 0;
  while (used < out.size()) {
    auto got = file.read(out.data() + used, out.size() - used);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    used += *got;
  }
  out.resize(used);
  return out;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// libarchive's zip writer fills the MS-DOS date and time fields from the
// local time of an entry's time stamp, while the bundle stores UTC there. So
// the entries get the instant whose local time reads as the UTC time of
// `now`, or as 1980-01-01 00:00:00 when the fields cannot hold that year.
// (The writer's extended-timestamp field then carries that instant too.)
std::time_t stamp_showing_utc(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr || fields.tm_year < 80 || fields.tm_year > 207) {
    fields = std::tm{};
    fields.tm_year = 80;
    fields.tm_mday = 1;
  }
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// The archive's output: every block goes to the bundle file through the
// door; the first failed write is kept for the answer.
struct Sink {
  const archive::Libarchive* lib = nullptr;
  platform::WritableFile* file = nullptr;
  std::optional<std::string> write_error;
};

la_ssize_t write_block(struct archive* a, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(data);
  if (auto written = sink->file->append(std::string_view(static_cast<const char*>(buffer), length)); !written) {
    if (!sink->write_error) sink->write_error = written.error();
    sink->lib->set_error(a, EIO, "i/o error: %s", written.error().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

struct ArchiveFree {
  const archive::Libarchive* lib;
  void operator()(struct archive* a) const { lib->write_free(a); }
};
struct EntryFree {
  const archive::Libarchive* lib;
  void operator()(struct archive_entry* e) const { lib->entry_free(e); }
};

class ZipWriter {
 public:
  explicit ZipWriter(Sink& sink) : lib_(*sink.lib), sink_(sink), archive_(lib_.write_new(), ArchiveFree{&lib_}) {}

  Status open() {
    if (!archive_) return fail("Failed to start the zip writer: out of memory");
    if (lib_.write_set_format_zip(archive_.get()) != ARCHIVE_OK) return archive_failure();
    // Each option on its own, so that one this libarchive lacks cannot hide
    // the others; Deflate at level 6 is also zlib's own default.
    for (const char* option : {"zip:compression=deflate", "zip:compression-level=6", "zip:!zip64"}) {
      if (lib_.write_set_options(archive_.get(), option) == ARCHIVE_FATAL) return archive_failure();
    }
    // No padding after the central directory.
    lib_.write_set_bytes_per_block(archive_.get(), 0);
    lib_.write_set_bytes_in_last_block(archive_.get(), 1);
    if (lib_.write_open2(archive_.get(), &sink_, nullptr, write_block, nullptr, nullptr) != ARCHIVE_OK)
      return archive_failure();
    return ok();
  }

  Status add(std::string_view name, std::string_view content, std::time_t stamp) {
    std::unique_ptr<struct archive_entry, EntryFree> entry(lib_.entry_new(), EntryFree{&lib_});
    if (!entry) return fail("Failed to start a zip entry: out of memory");
    lib_.entry_set_pathname(entry.get(), std::string(name).c_str());
    lib_.entry_set_filetype(entry.get(), AE_IFREG);
    lib_.entry_set_perm(entry.get(), 0644);
    lib_.entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    lib_.entry_set_mtime(entry.get(), stamp, 0);
    if (lib_.write_header(archive_.get(), entry.get()) != ARCHIVE_OK) return archive_failure();
    while (!content.empty()) {
      const la_ssize_t n = lib_.write_data(archive_.get(), content.data(), content.size());
      if (n <= 0) {
        if (sink_.write_error) return fail(*sink_.write_error);
        return archive_failure();
      }
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  Status close() {
    if (lib_.write_close(archive_.get()) != ARCHIVE_OK) return archive_failure();
    return ok();
  }

 private:
  Status archive_failure() const {
    const char* text = lib_.error_string(archive_.get());
    if (text && *text) return fail(text);
    if (sink_.write_error) return fail("i/o error: " + *sink_.write_error);
    return fail("zip writer failed");
  }

  const archive::Libarchive& lib_;
  Sink& sink_;
  std::unique_ptr<struct archive, ArchiveFree> archive_;
};

}  // namespace

std::optional<std::string> bundle_log_entry(platform::Env& env, const fs::path& file) {
  // A log is a file the shell or a service wrote into the logs folder: a
  // link there leads to a file of someone else's, which the bundle (meant to
  // be handed to support) must not carry.
  auto info = env.file_info(file);
  if (!info || info->type == platform::FileType::kNone || info->type == platform::FileType::kLink) {
    return std::nullopt;
  }

  auto opened = env.open_for_reading(file, /*follow_link=*/false);
  if (!opened) return std::string();
  platform::ReadableFile& reader = **opened;
  auto size = reader.size();
  if (!size) return std::string();
  const std::uint64_t total = *size;

  if (total <= kLogTailBytes) {
    auto text = read_up_to(reader, total);
    if (!text) return std::string();
    return to_utf8_lossy(*text);
  }

  if (!reader.seek(total - kLogTailBytes)) return std::string();
  auto tail = read_up_to(reader, kLogTailBytes);
  if (!tail) return std::string();
  // A cut inside a character moves forward to the next one (a UTF-8
  // character has at most three continuation bytes).
  std::size_t start = 0;
  while (start < 3 && start < tail->size() && is_continuation_byte((*tail)[start])) ++start;
  std::string entry = "... (truncated, " + std::to_string(total) + " bytes total)\n\n";
  entry += to_utf8_lossy(std::string_view(*tail).substr(start));
  return entry;
}

Result<fs::path> write_bundle(platform::Env& env, std::string_view diagnostics_json, const fs::path& logs_dir) {
  auto lib = archive::libarchive();
  if (!lib) return fail(lib.error());
  const std::string prefix = std::string(kBundleFolderPrefix) + std::to_string(env.process_id()) + "-";
  const fs::path temp = env.temp_dir();
  // A temporary folder named by TMPDIR need not exist yet.
  if (auto made = env.create_folders(temp); !made) return fail(made.error());
  auto folder = env.create_private_folder(temp, prefix);
  if (!folder) return fail(folder.error());
  const fs::path zip_path = *folder / std::string(kBundleFileName);
  auto file = env.open_for_writing(zip_path, platform::WriteMode::kCreateNew, 0600);
  if (!file) return fail(file.error());

  Sink sink{*lib, file->get(), std::nullopt};
  ZipWriter zip(sink);
  if (auto opened = zip.open(); !opened) return fail(opened.error());
  const std::time_t stamp = stamp_showing_utc(env.wall_now());

  if (auto added = zip.add(kBundleSnapshotEntry, diagnostics_json, stamp); !added) return fail(added.error());
  // Through a linked logs folder every "log" would be someone else's file.
  auto logs = env.file_info(logs_dir);
  const bool logs_linked = logs && logs->type == platform::FileType::kLink;
  for (std::string_view name : kBundleLogNames) {
    if (logs_linked) break;
    auto content = bundle_log_entry(env, logs_dir / std::string(name));
    if (!content) continue;
    if (auto added = zip.add(name, *content, stamp); !added) return fail(added.error());
  }
  if (auto closed = zip.close(); !closed) return fail(closed.error());
  if (auto closed = (*file)->close(); !closed) return fail(closed.error());
  return zip_path;
}

Result<fs::path> write_diagnostics_bundle(platform::Env& env, const DiagnosticsSnapshot& snapshot,
                                          const fs::path& logs_dir) {
  // The same text get_diagnostics answers, pretty: a stored text that is not
  // UTF-8 (a database may hold one) shows replaced instead of failing.
  return write_bundle(env, to_json(snapshot).dump(2, ' ', false, OrderedJson::error_handler_t::replace), logs_dir);
}

}  // namespace marrowby::diagnostics
