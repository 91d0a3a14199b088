/*
 * Extracts a gzip-compressed tar archive into a destination folder using two threads. The calling
 * thread reads headers and content through libarchive, asks `rules.plan` what to do with each
 * entry, and packs folder, file and link jobs into batches, with file bytes copied into each
 * batch's arena. A writer thread takes the batches from a BatchPipe and creates each entry under
 * the root without writing through links. A fixed pool of batches circulates, which bounds the
 * memory in use. Only after the writer has been joined is every written symbolic link checked to
 * resolve inside the destination; then folder modes and times are applied.
 */
#include "archive/archive_engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "archive/libarchive.h"
#include "archive/tar_stream.h"
#include "support/io.h"
#include "support/text.h"

namespace marrowby::archive {
namespace {

namespace fs = std::filesystem;

// Each batch carries up to this much file content; with kBatchCount batches
// the content in flight stays under 16 MiB for any archive.
constexpr std::size_t kArenaBytes = std::size_t{4} << 20;
constexpr std::size_t kBatchCount = 4;
// A batch is handed over early once it holds this many jobs, so that a run of
// small files does not wait for the arena to fill.
constexpr std::size_t kMaxJobsPerBatch = 512;
// Content is read from the archive in pieces of at most this size, so a read
// never needs a fresh batch for less than this.
constexpr std::size_t kMinReadSpace = std::size_t{256} << 10;
// `symlink_stays_inside` follows at most this many links. Past that it reports an escape, which
// also ends any link cycle.
constexpr int kMaxLinkHops = 40;
// Whatever the archive says, nothing extracted is writable by group or
// others; the read and execute bits stay, so programs still run.
constexpr std::uint32_t kModeMask = 0755;

// Turns an errno value into text for the failure reasons the writer makes up itself (ENOTDIR,
// EISDIR, EEXIST).
std::string errno_text(int err) { return io_error_text(err); }

// ---------------------------------------------------------------------------
// Work handed from the reading thread to the writing thread.

struct Record {
  // Kept with each job so that failures can report the entry, and so that its mode and time can be
  // applied later.
  ArchiveEntry entry;
  // Paths from the entry's plan, relative to the destination root.
  fs::path relative;
  fs::path link_relative;
};

struct Job {
  // A file is one FileBegin, then any number of FileData jobs, then one FileEnd. These jobs may be
  // spread over several consecutive batches.
  enum class Kind : std::uint8_t { Dir, FileBegin, FileData, FileEnd, Symlink, HardLink };
  Kind kind;
  std::uint32_t record = 0;  // Dir, FileBegin, Symlink, HardLink: index into Batch::records
  // FileData only: the bytes occupy [offset, offset + length) of this batch's arena.
  std::size_t offset = 0;    // FileData: bytes in the arena
  std::size_t length = 0;
};

struct Batch {
  std::vector<Record> records;
  std::vector<Job> jobs;
  // Allocated once per batch and reused. `clear` only resets `used`; it keeps the memory and never
  // zeroes it.
  std::unique_ptr<char[]> arena{new char[kArenaBytes]};
  std::size_t used = 0;

  void clear() {
    records.clear();
    jobs.clear();
    used = 0;
  }
  std::size_t space() const { return kArenaBytes - used; }
};

// A fixed pool of batches circulating between the two threads.
class BatchPipe {
 public:
  // The pool is fixed here and never grows. The reader blocks in `acquire` while every batch is
  // either queued or being written.
  BatchPipe() {
    for (std::size_t i = 0; i < kBatchCount; ++i) free_.push_back(std::make_unique<Batch>());
  }

  // Reader: a cleared batch to fill; nothing once the writer has given up.
  std::unique_ptr<Batch> acquire() {
    std::unique_lock lock(mutex_);
    // Also wakes on abort, so a reader waiting for a free batch is not stranded once the writer
    // has stopped.
    changed_.wait(lock, [&] { return !free_.empty() || aborted_; });
    if (aborted_) return nullptr;
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  // Reader: hands a batch over; false once the writer has given up.
  bool push(std::unique_ptr<Batch> batch) {
    std::lock_guard lock(mutex_);
    if (aborted_) return false;
    filled_.push_back(std::move(batch));
    // Counted so that `wait_written` can compare it against the batches released by the writer.
    ++pushed_;
    changed_.notify_all();
    return true;
  }

  // Reader: no further batches.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Reader: waits until every batch handed over has been written (or the
  // writer gave up).
  void wait_written() {
    std::unique_lock lock(mutex_);
    // `release` increments `done_` even for the batch whose processing failed, and `abort` also
    // ends the wait. After it returns, the reader must still check the writer's failure.
    changed_.wait(lock, [&] { return done_ == pushed_ || aborted_; });
  }

  // Writer: the next batch; nothing at the end.
  std::unique_ptr<Batch> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty() || closed_ || aborted_; });
    // After `close`, the queued batches are still handed out until the queue is empty. After
    // `abort`, nothing more is handed out, even if batches remain queued.
    if (aborted_ || filled_.empty()) return nullptr;
    auto b = std::move(filled_.front());
    filled_.pop_front();
    return b;
  }

  // Writer: a batch is done.
  void release(std::unique_ptr<Batch> batch) {
    // Cleared before taking the lock, since the batch is no longer shared at this point.
    batch->clear();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(batch));
    ++done_;
    changed_.notify_all();
  }

  // Writer: a failure; nothing more is accepted.
  void abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> filled_;
  std::vector<std::unique_ptr<Batch>> free_;
  std::size_t pushed_ = 0;
  std::size_t done_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
};

// Gives nothing when the archive records no time. Example: 12 seconds and 500000000 nanoseconds
// gives a time point 12.5 s after the epoch. The result is truncated if the clock's tick is
// coarser than a nanosecond.
std::optional<std::chrono::system_clock::time_point> time_of(const ArchiveEntry& e) {
  if (!e.mtime_seconds) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(*e.mtime_seconds) + nanoseconds(e.mtime_nanoseconds)));
}

// ---------------------------------------------------------------------------
// The writing side. Runs on its own thread; touches nothing the reader uses
// until the reader has joined it.

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Two lowercase digits per byte, high nibble first. For example, bytes 0xAB and 0x01 give "ab01".
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Its folder cache, folder list, link list and open file change only on the writer thread. The
// reader reads `failure()` after `wait_written` or after the join, and `symlinks()` and
// `finish_folders` after the join. A file may stay open across batches, so its record is copied
// out of the batch.
class DiskWriter {
 public:
  // When `file_written` is set, it is called for every file with its SHA-256 in hex. It is also
  // called for every link, with empty text.
  DiskWriter(platform::Env& env, fs::path root,
             std::function<void(const fs::path&, std::string)> file_written = nullptr)
      : env_(env), root_(std::move(root)), file_written_(std::move(file_written)) {}
  ~DiskWriter() { close_current(); }

  struct Failure {
    ArchiveEntry entry;
    WriteFailure failure;
  };

  // Releases each batch before aborting, so `done_` also counts the failed batch. It closes any
  // file still open when the loop ends.
  void run(BatchPipe& pipe) {
    while (auto batch = pipe.pop()) {
      bool ok = process(*batch);
      pipe.release(std::move(batch));
      if (!ok) {
        pipe.abort();
        break;
      }
    }
    close_current();
  }

  const std::optional<Failure>& failure() const { return failure_; }
  const std::vector<fs::path>& symlinks() const { return symlinks_; }

  // Applies the folders' modes and times, deepest first.
  void finish_folders() {
    // Runs in reverse archive order. The mode keeps the owner's read, write and search bits: 0555
    // becomes (0555 & 0755) | 0700 = 0755. Errors are ignored.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      fs::path target = root_ / it->relative;
      (void)env_.set_permissions(target, (it->entry.mode & kModeMask) | 0700);
      if (auto t = time_of(it->entry)) (void)env_.set_modified(target, *t);
    }
  }

 private:
  // Stops at the first failing job; that job's helper has already recorded the failure through
  // `fail`.
  bool process(Batch& batch) {
    for (const Job& job : batch.jobs) {
      bool ok = true;
      switch (job.kind) {
        case Job::Kind::Dir: ok = make_folder(batch.records[job.record]); break;
        case Job::Kind::FileBegin: ok = begin_file(batch.records[job.record]); break;
        case Job::Kind::FileData: ok = write_data(batch.arena.get() + job.offset, job.length); break;
        case Job::Kind::FileEnd: ok = end_file(); break;
        case Job::Kind::Symlink: ok = make_symlink(batch.records[job.record]); break;
        case Job::Kind::HardLink: ok = make_hard_link(batch.records[job.record]); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // Always returns false, so that callers can write `return fail(...)`.
  bool fail(const ArchiveEntry& entry, WriteFailure::Step step, fs::path where, std::string reason) {
    failure_ = Failure{entry, WriteFailure{step, std::move(where), std::move(reason)}};
    return false;
  }

  // Creates one folder; one that appeared meanwhile is as good.
  Status create_folder(const fs::path& full) {
    // A failed create counts as success if a folder is found at that path right after.
    auto made = env_.create_folder(full);
    if (made) return made;
    auto now = env_.file_info(full);
    if (now && now->type == platform::FileType::kFolder) return ok();
    return made;
  }

  // Makes sure every folder on the way to `relative`'s parent is a real
  // folder inside the root, creating missing ones. Answers the failing folder
  // and the reason.
  std::optional<std::pair<fs::path, std::string>> ensure_parents(const fs::path& relative) {
    fs::path prefix;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
      if (std::next(it) == relative.end()) break;
      prefix /= *it;
      if (known_folders_.contains(prefix.native())) continue;
      fs::path full = root_ / prefix;
      auto info = env_.file_info(full);
      if (!info) return std::make_pair(full, info.error());
      switch (info->type) {
        case platform::FileType::kNone:
          if (auto made = create_folder(full); !made) return std::make_pair(full, made.error());
          break;
        case platform::FileType::kFolder: break;
        // A link in place of a folder is refused rather than followed, so nothing can be written
        // outside the root through it.
        case platform::FileType::kLink:
          return std::make_pair(full,
                                std::string("a symbolic link stands in the way (links are never written through)"));
        default: return std::make_pair(full, errno_text(ENOTDIR));
      }
      known_folders_.insert(prefix.native());
    }
    return std::nullopt;
  }

  // Clears the place of a non-folder entry: an existing folder is an error,
  // anything else is removed.
  std::optional<std::string> clear_place(const fs::path& target) {
    auto info = env_.file_info(target);
    if (!info) return info.error();
    if (info->type == platform::FileType::kNone) return std::nullopt;
    if (info->type == platform::FileType::kFolder) return errno_text(EISDIR);
    if (auto removed = env_.remove(target); !removed) return removed.error();
    return std::nullopt;
  }

  // A non-folder already at the path is an error (EEXIST) rather than being replaced. Every folder
  // entry, even a repeated one, is recorded for `finish_folders`.
  bool make_folder(const Record& rec) {
    fs::path target = root_ / rec.relative;
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Create, target, bad->second);
    }
    if (!known_folders_.contains(rec.relative.native())) {
      auto info = env_.file_info(target);
      if (!info) return fail(rec.entry, WriteFailure::Step::Create, target, info.error());
      if (info->type == platform::FileType::kNone) {
        if (auto made = create_folder(target); !made) {
          return fail(rec.entry, WriteFailure::Step::Create, target, made.error());
        }
      } else if (info->type != platform::FileType::kFolder) {
        return fail(rec.entry, WriteFailure::Step::Create, target, errno_text(EEXIST));
      }
      known_folders_.insert(rec.relative.native());
    }
    folders_.push_back(rec);
    return true;
  }

  bool begin_file(const Record& rec) {
    fs::path target = root_ / rec.relative;
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Parent, bad->first, bad->second);
    }
    // Created exclusively: what is already there (an earlier entry's file or
    // link) is removed rather than opened, so a link is never followed.
    auto opened = env_.open_for_writing(target, platform::WriteMode::kCreateNew);
    if (!opened) {
      auto there = env_.file_info(target);
      if (!there || there->type == platform::FileType::kNone) {
        return fail(rec.entry, WriteFailure::Step::Create, target, opened.error());
      }
      if (auto bad = clear_place(target)) return fail(rec.entry, WriteFailure::Step::Create, target, *bad);
      opened = env_.open_for_writing(target, platform::WriteMode::kCreateNew);
      if (!opened) return fail(rec.entry, WriteFailure::Step::Create, target, opened.error());
    }
    file_ = std::move(*opened);
    file_record_ = rec;  // batches are recycled while the file stays open
    file_target_ = std::move(target);
    digest_.reset();
    if (file_written_) {
      digest_.reset(EVP_MD_CTX_new());
      // If OpenSSL cannot allocate or start the digest, the file is written without one and is
      // reported with empty text.
      if (digest_ && EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) digest_.reset();
    }
    return true;
  }

  bool write_data(const char* data, std::size_t length) {
    // Data arriving while no file is open is dropped.
    if (!file_) return true;
    if (auto written = file_->append(std::string_view(data, length)); !written) {
      return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, written.error());
    }
    // A failed update drops the digest, so the file is later reported with empty text rather than
    // a partial hash.
    if (digest_ && EVP_DigestUpdate(digest_.get(), data, length) != 1) digest_.reset();
    return true;
  }

  bool end_file() {
    if (!file_) return true;
    auto file = std::move(file_);
    // The file is closed before it is reported and before its mode and time are set.
    if (auto closed = file->close(); !closed) {
      return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, closed.error());
    }
    if (file_written_) {
      // No digest (OpenSSL could not make one) reports the file as unknown.
      std::string hex;
      unsigned char value[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (digest_ && EVP_DigestFinal_ex(digest_.get(), value, &length) == 1) hex = hex_of(value, length);
      digest_.reset();
      file_written_(file_target_, std::move(hex));
    }
    // Example: mode 0777 becomes 0755 and 0666 becomes 0644.
    if (auto st = env_.set_permissions(file_target_, file_record_.entry.mode & kModeMask); !st) {
      return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, st.error());
    }
    if (auto t = time_of(file_record_.entry)) {
      if (auto st = env_.set_modified(file_target_, *t); !st) {
        return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, st.error());
      }
    }
    return true;
  }

  // Close errors are ignored here; this path only runs after a failure or at the end of `run`.
  void close_current() {
    if (file_) {
      (void)file_->close();
      file_.reset();
    }
  }

  // The link text is written as the archive gives it. Whether it escapes the root is checked only
  // after extraction, using `symlinks_`, because its target may be created by a later entry.
  bool make_symlink(const Record& rec) {
    fs::path target = root_ / rec.relative;
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Parent, bad->first, bad->second);
    }
    if (auto bad = clear_place(target)) return fail(rec.entry, WriteFailure::Step::Create, target, *bad);
    if (file_written_) file_written_(target, {});
    // An entry without a target makes a link to an empty path.
    if (auto st = env_.create_symlink(fs::path(rec.entry.link_target.value_or("")), target); !st) {
      return fail(rec.entry, WriteFailure::Step::Create, target, st.error());
    }
    symlinks_.push_back(rec.relative);
    return true;
  }

  // The source is checked in this order: each folder on the way to it must be a real folder, the
  // source must exist, and the source must not be a folder. Only then are the target's parents
  // made and its place cleared.
  bool make_hard_link(const Record& rec) {
    fs::path target = root_ / rec.relative;
    fs::path source = root_ / rec.link_relative;
    // The linked entry must be reachable without passing a link.
    fs::path prefix;
    for (auto it = rec.link_relative.begin(); it != rec.link_relative.end(); ++it) {
      if (std::next(it) == rec.link_relative.end()) break;
      prefix /= *it;
      if (known_folders_.contains(prefix.native())) continue;
      auto info = env_.file_info(root_ / prefix);
      if (!info || info->type != platform::FileType::kFolder) {
        return fail(rec.entry, WriteFailure::Step::Create, target,
                    "the linked entry " + to_utf8_lossy(rec.link_relative.string()) + " is not inside the folder");
      }
    }
    auto source_info = env_.file_info(source);
    if (!source_info || source_info->type == platform::FileType::kNone) {
      return fail(rec.entry, WriteFailure::Step::Create, target,
                  "the linked entry " + to_utf8_lossy(rec.link_relative.string()) + " does not exist");
    }
    if (source_info->type == platform::FileType::kFolder) {
      return fail(rec.entry, WriteFailure::Step::Create, target, errno_text(EISDIR));
    }
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Parent, bad->first, bad->second);
    }
    if (auto bad = clear_place(target)) return fail(rec.entry, WriteFailure::Step::Create, target, *bad);
    if (file_written_) file_written_(target, {});
    if (auto st = env_.create_hard_link(source, target); !st) {
      return fail(rec.entry, WriteFailure::Step::Create, target, st.error());
    }
    // A second name of a link resolves from its own folder: check it too.
    if (source_info->type == platform::FileType::kLink) symlinks_.push_back(rec.relative);
    return true;
  }

  platform::Env& env_;
  fs::path root_;
  // Native path strings of the relative folders already confirmed or created.
  std::unordered_set<std::string> known_folders_;
  // Folder records in archive order, for `finish_folders`.
  std::vector<Record> folders_;
  // Relative paths of the symbolic links written, for the check after the join.
  std::vector<fs::path> symlinks_;
  std::optional<Failure> failure_;

  std::unique_ptr<platform::WritableFile> file_;
  Record file_record_;
  fs::path file_target_;
  std::function<void(const fs::path&, std::string)> file_written_;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
};

// ---------------------------------------------------------------------------
// The reading side.

struct FileSource {
  // Passed to libarchive as client data. Exactly one of `tar` and `file` is set, depending on
  // `see_every_header`.
  const Libarchive* lib = nullptr;
  std::unique_ptr<platform::ReadableFile> file;
  // Set when the engine decompresses and follows the headers itself.
  std::unique_ptr<GzipTarSource> tar;
  // Reused by every read. libarchive receives a pointer into it, so each read overwrites the
  // previous block.
  std::vector<char> buffer;
};

// Fills the shared buffer and answers the byte count. A read error is recorded on the archive as
// EIO with its text and answered as -1.
la_ssize_t read_callback(struct archive* a, void* client, const void** out) {
  auto* src = static_cast<FileSource*>(client);
  auto n = src->tar ? src->tar->read(src->buffer.data(), src->buffer.size())
                    : src->file->read(src->buffer.data(), src->buffer.size());
  if (!n) {
    src->lib->set_error(a, EIO, "%s", n.error().c_str());
    return -1;
  }
  *out = src->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

// Headers the tar reader applies without an entry of their own.
bool reader_skips(char type_flag) {
  // These type flags are the headers the reader applies without an entry of their own.
  return type_flag == 'g' || type_flag == 'X' || type_flag == 'A' || type_flag == 'V';
}

std::string reader_error(const Libarchive& lib, struct archive* a) {
  const char* text = lib.error_string(a);
  return text != nullptr ? to_utf8_lossy(text) : std::string("unknown archive error");
}

// A hard-link name takes precedence over the file type. An empty symlink target leaves
// `link_target` unset. The size is 0 when the archive gives none, and `mode` holds only the
// permission bits.
ArchiveEntry describe(const Libarchive& lib, struct archive_entry* ae) {
  ArchiveEntry e;
  const char* path = lib.entry_pathname(ae);
  e.path = path != nullptr ? path : "";
  const char* hardlink = lib.entry_hardlink(ae);
  if (hardlink != nullptr) {
    e.type = ArchiveEntryType::HardLink;
    e.link_target = hardlink;
  } else {
    switch (lib.entry_filetype(ae)) {
      case AE_IFREG: e.type = ArchiveEntryType::File; break;
      case AE_IFDIR: e.type = ArchiveEntryType::Directory; break;
      case AE_IFLNK: {
        e.type = ArchiveEntryType::Symlink;
        const char* target = lib.entry_symlink(ae);
        if (target != nullptr && *target != '\0') e.link_target = target;
        break;
      }
      case AE_IFCHR: e.type = ArchiveEntryType::CharDevice; break;
      case AE_IFBLK: e.type = ArchiveEntryType::BlockDevice; break;
      case AE_IFIFO: e.type = ArchiveEntryType::Fifo; break;
      default: e.type = ArchiveEntryType::Other; break;
    }
  }
  e.mode = static_cast<std::uint32_t>(lib.entry_perm(ae));
  if (lib.entry_mtime_is_set(ae)) {
    e.mtime_seconds = static_cast<std::int64_t>(lib.entry_mtime(ae));
    e.mtime_nanoseconds = lib.entry_mtime_nsec(ae);
  }
  e.size = lib.entry_size_is_set(ae) ? static_cast<std::int64_t>(lib.entry_size(ae)) : 0;
  return e;
}

struct ArchiveCloser {
  const Libarchive* lib;
  void operator()(struct archive* a) const { lib->read_free(a); }
};

}  // namespace

// Resolves the link's target one component at a time against what is on disk, without leaving the
// root. `current` is the folder reached so far; a link met on the way has its target pushed in
// front of the remaining components. Example: "a/b/l" pointing to "../../x" goes [a,b] → [a] → []
// → [x], which stays inside. "../../../x" would need a ".." at the root and is refused. Any
// absolute target is refused.
bool symlink_stays_inside(platform::Env& env, const fs::path& root, const fs::path& link) {
  std::vector<fs::path> current;  // the resolved folder, as components below root
  for (const auto& c : link.parent_path()) current.push_back(c);
  std::deque<std::string> pending;
  auto queue_target = [&](const fs::path& target) {
    std::vector<std::string> parts;
    for (const auto& c : target) parts.push_back(c.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };

  auto first = env.read_symlink(root / link);
  if (!first) return true;  // not a link (any more): nothing points anywhere
  if (first->is_absolute()) return false;
  queue_target(*first);

  int hops = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    fs::path candidate = root;
    for (const auto& p : current) candidate /= p;
    candidate /= c;
    auto info = env.file_info(candidate);
    if (info && info->type == platform::FileType::kLink) {
      // Counts only the links met after the first one; the 41st such link makes the check fail.
      if (++hops > kMaxLinkHops) return false;
      auto next = env.read_symlink(candidate);
      if (!next || next->is_absolute()) return false;
      queue_target(*next);
      continue;
    }
    current.emplace_back(c);
  }
  return true;
}

// Opens the file and passes it on; an open failure is reported as kOpen in the rules' wording.
std::expected<void, ArchiveFailure> extract_archive(platform::Env& env, const fs::path& archive,
                                                    const fs::path& destination, const ExtractRules& rules) {
  auto failed = [](ArchiveFailureKind kind, std::string text) {
    return std::unexpected(ArchiveFailure{kind, std::move(text)});
  };
  auto opened = env.open_for_reading(archive);
  if (!opened) return failed(ArchiveFailureKind::kOpen, rules.open_failed(opened.error()));
  return extract_archive(env, std::move(*opened), destination, rules);
}

// Every failure is worded by `rules` and tagged with its kind.
std::expected<void, ArchiveFailure> extract_archive(platform::Env& env, std::unique_ptr<platform::ReadableFile> opened,
                                                    const fs::path& destination, const ExtractRules& rules) {
  auto failed = [](ArchiveFailureKind kind, std::string text) {
    return std::unexpected(ArchiveFailure{kind, std::move(text)});
  };
  auto loaded = libarchive();
  if (!loaded) return failed(ArchiveFailureKind::kStart, rules.start_failed(loaded.error()));
  const Libarchive& lib = **loaded;
  FileSource source;
  source.lib = &lib;
  // Never less than 512 bytes, one tar block.
  source.buffer.resize(std::max<std::size_t>(rules.read_block_size, 512));
  // With `see_every_header`, GzipTarSource decompresses the input and records each raw tar header,
  // and libarchive receives plain tar. Otherwise libarchive does the gunzip itself, and any input
  // that is not gzip is refused below.
  if (rules.see_every_header) {
    source.tar = std::make_unique<GzipTarSource>(std::move(opened), source.buffer.size());
  } else {
    source.file = std::move(opened);
  }

  std::unique_ptr<struct archive, ArchiveCloser> reader(lib.read_new(), ArchiveCloser{&lib});
  struct archive* a = reader.get();
  if (!rules.see_every_header) lib.read_support_filter_gzip(a);
  lib.read_support_format_tar(a);
  if (lib.read_open(a, &source, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    return failed(ArchiveFailureKind::kStart, rules.start_failed(reader_error(lib, a)));
  }
  if (!rules.see_every_header && lib.filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return failed(ArchiveFailureKind::kStart, rules.start_failed("the archive is not gzip-compressed"));
  }

  BatchPipe pipe;
  DiskWriter writer(env, destination, rules.file_written);
  // The pipe and the writer are declared before the thread, so they outlive it.
  std::jthread writer_thread([&] { writer.run(pipe); });
  // The writer waits for batches, not for a stop request: closing the pipe is
  // what lets it finish, on every way out of this function.
  struct Joiner {
    BatchPipe& pipe;
    std::jthread& thread;
    ~Joiner() {
      pipe.close();
      if (thread.joinable()) thread.join();
    }
  } joiner{pipe, writer_thread};

  std::optional<ArchiveFailure> failure;
  std::unique_ptr<Batch> batch = pipe.acquire();
  // Pushes the current batch only if it holds jobs, then takes a fresh one. It answers false when
  // the writer has aborted. An empty batch is simply kept.
  auto hand_over = [&]() -> bool {
    if (batch && (!batch->jobs.empty())) {
      if (!pipe.push(std::move(batch))) return false;
      batch = pipe.acquire();
      return batch != nullptr;
    }
    return batch != nullptr;
  };
  // The index refers to the current batch, so the job that uses it must go into that same batch.
  auto add_record = [&](ArchiveEntry entry, const EntryPlan& plan) -> std::uint32_t {
    batch->records.push_back(Record{std::move(entry), plan.relative, plan.link_relative});
    return static_cast<std::uint32_t>(batch->records.size() - 1);
  };

  while (!failure && batch) {
    struct archive_entry* ae = nullptr;
    int r = lib.read_next_header(a, &ae);
    // The reader has gone through this entry's headers (or failed on the
    // way): the headers it applied without an entry come first, in order.
    if (source.tar) {
      auto& scanner = source.tar->scanner();
      // The plan of such a header is used only to refuse it; Skip and any other answer let it pass
      // without a job.
      while (!failure && !scanner.headers().empty() && reader_skips(scanner.headers().front().type_flag)) {
        TarHeader header = scanner.take_front();
        ArchiveEntry skipped;
        skipped.path = std::move(header.name);
        skipped.type = ArchiveEntryType::Other;
        skipped.type_flag = header.type_flag;
        EntryPlan plan = rules.plan(skipped);
        if (plan.action == EntryPlan::Action::Fail) failure = ArchiveFailure{ArchiveFailureKind::kRefused, plan.error};
      }
      if (failure) break;
    }
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {  // ARCHIVE_RETRY too: a damaged header
      failure = ArchiveFailure{ArchiveFailureKind::kNextEntry, rules.next_entry_failed(reader_error(lib, a))};
      break;
    }
    ArchiveEntry entry = describe(lib, ae);
    // Once the skipped headers are removed, the header at the front belongs to this entry.
    if (source.tar && !source.tar->scanner().headers().empty()) {
      entry.type_flag = source.tar->scanner().take_front().type_flag;
    }
    EntryPlan plan = rules.plan(entry);

    if (plan.action == EntryPlan::Action::Skip) continue;
    if (plan.action == EntryPlan::Action::Fail) {
      failure = ArchiveFailure{ArchiveFailureKind::kRefused, plan.error};
      break;
    }
    if (plan.action == EntryPlan::Action::Run) {
      if (!hand_over()) break;
      // The batch is flushed first, then the reader waits until the writer is done, so that
      // `plan.run` sees every earlier entry on disk.
      pipe.wait_written();
      if (writer.failure()) break;
      if (auto st = plan.run(); !st) failure = ArchiveFailure{ArchiveFailureKind::kRun, st.error()};
      continue;
    }

    // The hand-over happens before this entry's jobs are added, so its record and first job land
    // in the same batch.
    if (batch->jobs.size() >= kMaxJobsPerBatch && !hand_over()) break;
    switch (entry.type) {
      case ArchiveEntryType::Directory: {
        auto idx = add_record(std::move(entry), plan);
        batch->jobs.push_back(Job{Job::Kind::Dir, idx});
        break;
      }
      case ArchiveEntryType::Symlink: {
        auto idx = add_record(std::move(entry), plan);
        batch->jobs.push_back(Job{Job::Kind::Symlink, idx});
        break;
      }
      case ArchiveEntryType::HardLink: {
        auto idx = add_record(std::move(entry), plan);
        batch->jobs.push_back(Job{Job::Kind::HardLink, idx});
        break;
      }
      case ArchiveEntryType::File: {
        ArchiveEntry copy_for_errors = entry;
        auto idx = add_record(std::move(entry), plan);
        batch->jobs.push_back(Job{Job::Kind::FileBegin, idx});
        for (;;) {
          // The rest of the file goes into the next batch; the writer keeps
          // the file open across batches.
          if (batch->space() < kMinReadSpace && !hand_over()) break;
          la_ssize_t n = lib.read_data(a, batch->arena.get() + batch->used, std::min(batch->space(), kMinReadSpace));
          if (n < 0) {
            failure = ArchiveFailure{
                ArchiveFailureKind::kWrite,
                rules.write_failed(copy_for_errors, WriteFailure{WriteFailure::Step::Contents,
                                                                 destination / plan.relative, reader_error(lib, a)})};
            break;
          }
          // Zero bytes marks the end of the entry's data.
          if (n == 0) {
            batch->jobs.push_back(Job{Job::Kind::FileEnd});
            break;
          }
          batch->jobs.push_back(Job{Job::Kind::FileData, 0, batch->used, static_cast<std::size_t>(n)});
          batch->used += static_cast<std::size_t>(n);
        }
        break;
      }
      default: break;  // devices and the like are never created
    }
  }

  // The last partial batch is written only when the reader has not failed. The Joiner's later
  // close and join do nothing more, since the thread is no longer joinable.
  if (!failure && batch && !batch->jobs.empty()) pipe.push(std::move(batch));
  pipe.close();
  writer_thread.join();

  // A writer failure is reported before a reader failure.
  if (auto wf = writer.failure()) return failed(ArchiveFailureKind::kWrite, rules.write_failed(wf->entry, wf->failure));
  if (failure) return std::unexpected(std::move(*failure));

  // Checked only after every entry exists on disk, so that links may point to entries that come
  // later in the archive.
  for (const auto& link : writer.symlinks()) {
    if (!symlink_stays_inside(env, destination, link)) {
      auto target = env.read_symlink(destination / link);
      return failed(ArchiveFailureKind::kLinkEscapes,
                    rules.link_escapes(link, to_utf8_lossy(target.value_or(fs::path()).string())));
    }
  }
  // Reached only on success. Modes and times are applied last, so that locking a folder or
  // creating entries in it cannot undo or block them.
  writer.finish_folders();
  return {};
}

}  // namespace marrowby::archive
