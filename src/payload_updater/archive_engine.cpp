/*
 * Extracts a gzip-compressed tar archive into a destination folder using two threads. The calling
 * thread reads entries through libarchive, asks the caller's ExtractRules how to handle each one,
 * and packs folder, file, link and content jobs into batches. A writer thread takes the batches in
 * order from BatchPipe and creates the entries on disk without ever writing through a link. A
 * fixed pool of batches bounds memory and makes the reader wait when the writer falls behind.
 * After the writer finishes, every symbolic link it created is checked to resolve inside the
 * destination, and only then are folder modes and times applied.
 */
#include "payload_updater/archive_engine.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/io.h"
#include "support/text.h"

namespace marrowby::payload_updater {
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
// Bound on the links followed by symlink_stays_inside. A longer chain counts as escaping, which
// also ends a loop of links.
constexpr int kMaxLinkHops = 40;
// Whatever the archive says, nothing extracted is writable by group or
// others; the read and execute bits stay, so programs still run.
constexpr std::uint32_t kModeMask = 0755;

std::string errno_text(int err) { return io_error_text(err); }

// ---------------------------------------------------------------------------
// Work handed from the reading thread to the writing thread.

struct Record {
  ArchiveEntry entry;
  // The entry's place below the root as planned by the rules; link_relative is used only by hard
  // links, for the planned place of the entry they name.
  fs::path relative;
  fs::path link_relative;
};

// One step for the writer. A file becomes a FileBegin, any number of FileData and a FileEnd,
// possibly spread across batches. FileData and FileEnd carry no record, because the writer keeps
// the open file's record itself.
struct Job {
  enum class Kind : std::uint8_t { Dir, FileBegin, FileData, FileEnd, Symlink, HardLink };
  Kind kind;
  std::uint32_t record = 0;  // Dir, FileBegin, Symlink, HardLink: index into Batch::records
  std::size_t offset = 0;   // FileData: bytes in the arena
  std::size_t length = 0;
};

// Owns its records, its jobs and a fixed arena for file content. Jobs refer to records by index
// and to the arena by offset, so a batch is self-contained and can be recycled once cleared.
struct Batch {
  std::vector<Record> records;
  std::vector<Job> jobs;
  std::unique_ptr<char[]> arena{new char[kArenaBytes]};
  std::size_t used = 0;

  // Keeps the arena allocation; only the fill mark returns to zero.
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
  // Every batch exists from the start and none is allocated later, so content memory stays at
  // kBatchCount arenas.
  BatchPipe() {
    for (std::size_t i = 0; i < kBatchCount; ++i) free_.push_back(std::make_unique<Batch>());
  }

  // Reader: a cleared batch to fill; nothing once the writer has given up.
  std::unique_ptr<Batch> acquire() {
    std::unique_lock lock(mutex_);
    // Blocks while every batch is either filled or being written, which keeps the reader from
    // running ahead of the disk.
    changed_.wait(lock, [&] { return !free_.empty() || aborted_; });
    if (aborted_) return nullptr;
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  // Reader: hands a batch over; false once the writer has given up.
  bool push(std::unique_ptr<Batch> batch) {
    std::lock_guard lock(mutex_);
    // After an abort the batch is destroyed here, and pushed_ counts only batches the writer will
    // see.
    if (aborted_) return false;
    filled_.push_back(std::move(batch));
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
    // pushed_ and done_ are equal only when every batch handed over has come back through release.
    // This is how a Run plan sees the disk holding all earlier entries.
    changed_.wait(lock, [&] { return done_ == pushed_ || aborted_; });
  }

  // Writer: the next batch; nothing at the end.
  std::unique_ptr<Batch> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty() || closed_ || aborted_; });
    // After close, the writer drains every filled batch before it gets nothing; an abort ends it
    // at once even with batches left.
    if (aborted_ || filled_.empty()) return nullptr;
    auto b = std::move(filled_.front());
    filled_.pop_front();
    return b;
  }

  // Writer: a batch is done.
  void release(std::unique_ptr<Batch> batch) {
    // Cleared before taking the lock, since only this thread holds the batch until it is back in
    // the free list.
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

// Entries without a modification time keep whatever time the file system gives them. Seconds and
// nanoseconds are added on the system clock and then converted to the file clock.
std::optional<fs::file_time_type> file_time_of(const ArchiveEntry& e) {
  if (!e.mtime_seconds) return std::nullopt;
  using namespace std::chrono;
  auto sys = sys_time<nanoseconds>(seconds(*e.mtime_seconds) + nanoseconds(e.mtime_nanoseconds));
  return file_clock::from_sys(sys);
}

// ---------------------------------------------------------------------------
// The writing side. Runs on its own thread; touches nothing the reader uses
// until the reader has joined it.

class DiskWriter {
 public:
  explicit DiskWriter(fs::path root) : root_(std::move(root)) {}
  // Closes a file left open when a failure came between its FileBegin and FileEnd.
  ~DiskWriter() { close_current(); }

  struct Failure {
    ArchiveEntry entry;
    WriteFailure failure;
  };

  // Each batch is released before a failure is reported, so a reader waiting in wait_written or
  // acquire wakes up. The abort then makes the reader's later push and acquire fail.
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
    std::error_code ec;
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      fs::path target = root_ / it->relative;
      // Folders always keep owner read, write and search on top of the archive's masked mode. For
      // example, 0500 becomes 0700 and 0777 becomes 0755. Errors here are ignored.
      auto perms = static_cast<fs::perms>((it->entry.mode & kModeMask) | 0700);
      fs::permissions(target, perms, fs::perm_options::replace, ec);
      if (auto t = file_time_of(it->entry)) fs::last_write_time(target, *t, ec);
    }
  }

 private:
  // Stops at the first failing job; the rest of the batch is never carried out.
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

  // Keeps the failure for extract_archive to report; each caller returns the false straight away,
  // so processing stops at it.
  bool fail(const ArchiveEntry& entry, WriteFailure::Step step, fs::path where, std::string reason) {
    failure_ = Failure{entry, WriteFailure{step, std::move(where), std::move(reason)}};
    return false;
  }

  // Makes sure every folder on the way to `relative`'s parent is a real
  // folder inside the root, creating missing ones. Answers the failing folder
  // and the reason.
  std::optional<std::pair<fs::path, std::string>> ensure_parents(const fs::path& relative) {
    fs::path prefix;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
      // The last component is the entry itself, not a parent.
      if (std::next(it) == relative.end()) break;
      prefix /= *it;
      // known_folders_ remembers folders already checked or made, so each parent is examined on
      // disk once per extraction.
      if (known_folders_.contains(prefix.native())) continue;
      fs::path full = root_ / prefix;
      std::error_code ec;
      auto st = fs::symlink_status(full, ec);
      if (st.type() == fs::file_type::not_found) {
        // create_directory answers false without an error when the folder already exists, so only
        // a real error fails.
        if (!fs::create_directory(full, ec) && ec) return std::make_pair(full, io_error_text(ec));
      } else if (ec) {
        return std::make_pair(full, io_error_text(ec));
      } else if (st.type() == fs::file_type::symlink) {
        // A link in the path could lead the entry outside the root, so it fails instead of being
        // followed or replaced.
        return std::make_pair(full, std::string("a symbolic link stands in the way (links are never written through)"));
      } else if (st.type() != fs::file_type::directory) {
        return std::make_pair(full, errno_text(ENOTDIR));
      }
      known_folders_.insert(prefix.native());
    }
    return std::nullopt;
  }

  // Clears the place of a non-folder entry: an existing folder is an error,
  // anything else is removed.
  std::optional<std::string> clear_place(const fs::path& target) {
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    if (st.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return io_error_text(ec);
    // A folder in the way fails with EISDIR instead of being removed; only files, links and the
    // like are cleared.
    if (st.type() == fs::file_type::directory) return errno_text(EISDIR);
    if (!fs::remove(target, ec) && ec) return io_error_text(ec);
    return std::nullopt;
  }

  bool make_folder(const Record& rec) {
    fs::path target = root_ / rec.relative;
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Create, target, bad->second);
    }
    if (!known_folders_.contains(rec.relative.native())) {
      std::error_code ec;
      auto st = fs::symlink_status(target, ec);
      if (st.type() == fs::file_type::not_found) {
        if (!fs::create_directory(target, ec) && ec) {
          return fail(rec.entry, WriteFailure::Step::Create, target, io_error_text(ec));
        }
      } else if (ec) {
        return fail(rec.entry, WriteFailure::Step::Create, target, io_error_text(ec));
      } else if (st.type() != fs::file_type::directory) {
        // An existing folder is accepted as it is; a file or link of that name fails with EEXIST
        // instead of being replaced.
        return fail(rec.entry, WriteFailure::Step::Create, target, errno_text(EEXIST));
      }
      known_folders_.insert(rec.relative.native());
    }
    // Every folder entry is kept, even one that already existed, so finish_folders later applies
    // the archive's mode and time to it.
    folders_.push_back(rec);
    return true;
  }

  bool begin_file(const Record& rec) {
    fs::path target = root_ / rec.relative;
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Parent, bad->first, bad->second);
    }
    // "x": never opens what is already there, so an earlier link at this path
    // is removed rather than followed; "e": a process started meanwhile does
    // not inherit the file.
    std::FILE* f = std::fopen(target.c_str(), "wbxe");
    if (f == nullptr && errno == EEXIST) {
      if (auto bad = clear_place(target)) return fail(rec.entry, WriteFailure::Step::Create, target, *bad);
      // Retried once after clearing the place; failing again is reported with that attempt's
      // errno.
      f = std::fopen(target.c_str(), "wbxe");
    }
    if (f == nullptr) return fail(rec.entry, WriteFailure::Step::Create, target, errno_text(errno));
    // Unbuffered: the arena already holds the data, so each FileData becomes one direct write, and
    // an error shows at the write that caused it.
    std::setvbuf(f, nullptr, _IONBF, 0);
    file_ = f;
    file_record_ = rec;  // batches are recycled while the file stays open
    file_target_ = std::move(target);
    return true;
  }

  bool write_data(const char* data, std::size_t length) {
    if (file_ == nullptr) return true;
    if (std::fwrite(data, 1, length, file_) != length) {
      int err = errno;
      return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, errno_text(err));
    }
    return true;
  }

  bool end_file() {
    if (file_ == nullptr) return true;
    std::FILE* f = file_;
    file_ = nullptr;
    // fclose can report a write the system deferred, so a close failure counts as a content
    // failure.
    if (std::fclose(f) != 0) {
      return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, errno_text(errno));
    }
    std::error_code ec;
    // The mode is set after the content is written and closed, so a read-only mode in the archive
    // cannot block the writing. Unlike folders, files get no forced owner bits.
    fs::permissions(file_target_, static_cast<fs::perms>(file_record_.entry.mode & kModeMask),
                    fs::perm_options::replace, ec);
    if (ec) return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, io_error_text(ec));
    if (auto t = file_time_of(file_record_.entry)) {
      fs::last_write_time(file_target_, *t, ec);
      if (ec) return fail(file_record_.entry, WriteFailure::Step::Contents, file_target_, io_error_text(ec));
    }
    return true;
  }

  void close_current() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }

  bool make_symlink(const Record& rec) {
    fs::path target = root_ / rec.relative;
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Parent, bad->first, bad->second);
    }
    if (auto bad = clear_place(target)) return fail(rec.entry, WriteFailure::Step::Create, target, *bad);
    std::error_code ec;
    // The target text is stored as the archive gives it, or empty when none was given. Whether it
    // stays inside the root is checked only after every entry is written.
    fs::create_symlink(fs::path(rec.entry.link_target.value_or("")), target, ec);
    if (ec) return fail(rec.entry, WriteFailure::Step::Create, target, io_error_text(ec));
    // Kept for that check in extract_archive.
    symlinks_.push_back(rec.relative);
    return true;
  }

  bool make_hard_link(const Record& rec) {
    fs::path target = root_ / rec.relative;
    fs::path source = root_ / rec.link_relative;
    // The linked entry must be reachable without passing a link.
    fs::path prefix;
    // Walks the source's parents like ensure_parents but creates nothing; a parent that is
    // missing, a link or not a folder fails.
    for (auto it = rec.link_relative.begin(); it != rec.link_relative.end(); ++it) {
      if (std::next(it) == rec.link_relative.end()) break;
      prefix /= *it;
      if (known_folders_.contains(prefix.native())) continue;
      std::error_code ec;
      auto st = fs::symlink_status(root_ / prefix, ec);
      if (ec || st.type() != fs::file_type::directory) {
        return fail(rec.entry, WriteFailure::Step::Create, target,
                    "the linked entry " + to_utf8_lossy(rec.link_relative.string()) + " is not inside the folder");
      }
    }
    std::error_code ec;
    auto source_status = fs::symlink_status(source, ec);
    if (ec || source_status.type() == fs::file_type::not_found) {
      return fail(rec.entry, WriteFailure::Step::Create, target,
                  "the linked entry " + to_utf8_lossy(rec.link_relative.string()) + " does not exist");
    }
    // A hard link to a folder fails with EISDIR before anything is cleared.
    if (source_status.type() == fs::file_type::directory) {
      return fail(rec.entry, WriteFailure::Step::Create, target, errno_text(EISDIR));
    }
    // The target's parents are made only after the source has passed its checks, so a refused link
    // leaves no new folders behind.
    if (auto bad = ensure_parents(rec.relative)) {
      return fail(rec.entry, WriteFailure::Step::Parent, bad->first, bad->second);
    }
    if (auto bad = clear_place(target)) return fail(rec.entry, WriteFailure::Step::Create, target, *bad);
    fs::create_hard_link(source, target, ec);
    if (ec) return fail(rec.entry, WriteFailure::Step::Create, target, io_error_text(ec));
    // A second name of a link resolves from its own folder: check it too.
    if (source_status.type() == fs::file_type::symlink) symlinks_.push_back(rec.relative);
    return true;
  }

  fs::path root_;
  // Native path text, below the root, of each folder already verified or created.
  std::unordered_set<std::string> known_folders_;
  // Folder records in creation order, for finish_folders.
  std::vector<Record> folders_;
  std::vector<fs::path> symlinks_;
  std::optional<Failure> failure_;

  // The file being written between FileBegin and FileEnd, kept open across batches.
  std::FILE* file_ = nullptr;
  Record file_record_;
  fs::path file_target_;
};

// ---------------------------------------------------------------------------
// The reading side.

struct FileSource {
  std::FILE* file = nullptr;
  std::vector<char> buffer;
};

// libarchive calls this for each block and receives the same buffer every time. Zero bytes without
// a stream error means end of file.
la_ssize_t read_callback(struct archive* a, void* client, const void** out) {
  auto* src = static_cast<FileSource*>(client);
  std::size_t n = std::fread(src->buffer.data(), 1, src->buffer.size(), src->file);
  if (n == 0 && std::ferror(src->file)) {
    archive_set_error(a, errno, "%s", errno_text(errno).c_str());
    return -1;
  }
  *out = src->buffer.data();
  return static_cast<la_ssize_t>(n);
}

std::string reader_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? to_utf8_lossy(text) : std::string("unknown archive error");
}

// A hard-link name wins over the file type, so such an entry is always a hard link. An empty
// symlink target is stored as none. A size that is not set becomes 0. The mode holds only the
// permission bits, which kModeMask narrows later.
ArchiveEntry describe(struct archive_entry* ae) {
  ArchiveEntry e;
  const char* path = archive_entry_pathname(ae);
  e.path = path != nullptr ? path : "";
  const char* hardlink = archive_entry_hardlink(ae);
  if (hardlink != nullptr) {
    e.type = ArchiveEntryType::HardLink;
    e.link_target = hardlink;
  } else {
    switch (archive_entry_filetype(ae)) {
      case AE_IFREG: e.type = ArchiveEntryType::File; break;
      case AE_IFDIR: e.type = ArchiveEntryType::Directory; break;
      case AE_IFLNK: {
        e.type = ArchiveEntryType::Symlink;
        const char* target = archive_entry_symlink(ae);
        if (target != nullptr && *target != '\0') e.link_target = target;
        break;
      }
      case AE_IFCHR: e.type = ArchiveEntryType::CharDevice; break;
      case AE_IFBLK: e.type = ArchiveEntryType::BlockDevice; break;
      case AE_IFIFO: e.type = ArchiveEntryType::Fifo; break;
      default: e.type = ArchiveEntryType::Other; break;
    }
  }
  e.mode = static_cast<std::uint32_t>(archive_entry_perm(ae));
  if (archive_entry_mtime_is_set(ae)) {
    e.mtime_seconds = static_cast<std::int64_t>(archive_entry_mtime(ae));
    e.mtime_nanoseconds = archive_entry_mtime_nsec(ae);
  }
  e.size = archive_entry_size_is_set(ae) ? static_cast<std::int64_t>(archive_entry_size(ae)) : 0;
  return e;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

// Resolves a link below root one component at a time, tracking the folder reached as components
// below root. Each link met is replaced by its target's components ahead of what remains. It
// answers false as soon as it would climb above root, meets an absolute target, or follows more
// than kMaxLinkHops links. Example: a link a/b/l with target ../../x goes up to root, then to x,
// so it answers true; with ../../../x the third '..' finds nothing left to climb and it answers
// false.
bool symlink_stays_inside(const fs::path& root, const fs::path& link) {
  std::vector<fs::path> current;  // the resolved folder, as components below root
  for (const auto& c : link.parent_path()) current.push_back(c);
  std::deque<std::string> pending;
  auto queue_target = [&](const fs::path& target) {
    std::vector<std::string> parts;
    for (const auto& c : target) parts.push_back(c.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };

  std::error_code ec;
  fs::path first = fs::read_symlink(root / link, ec);
  if (ec) return true;  // not a link (any more): nothing points anywhere
  if (first.is_absolute()) return false;
  queue_target(first);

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
    auto st = fs::symlink_status(candidate, ec);
    if (!ec && st.type() == fs::file_type::symlink) {
      if (++hops > kMaxLinkHops) return false;
      fs::path next = fs::read_symlink(candidate, ec);
      if (ec || next.is_absolute()) return false;
      queue_target(next);
      continue;
    }
    // Anything that is not a link, missing entries included, is taken as a plain component.
    current.emplace_back(c);
  }
  return true;
}

Status extract_archive(const fs::path& archive, const fs::path& destination, const ExtractRules& rules) {
  FileSource source;
  // Close-on-exec: extraction runs beside commands that start processes.
  source.file = std::fopen(archive.c_str(), "rbe");
  if (source.file == nullptr) return fail(rules.open_failed(errno_text(errno)));
  struct FileCloser {
    std::FILE* f;
    ~FileCloser() { std::fclose(f); }
  } file_closer{source.file};
  // Unbuffered because read_callback already reads whole blocks into its own buffer.
  std::setvbuf(source.file, nullptr, _IONBF, 0);
  // Blocks are at least 512 bytes; for example, a read_block_size of 0 reads 512 at a time.
  source.buffer.resize(std::max<std::size_t>(rules.read_block_size, 512));

  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  struct archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &source, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    return fail(rules.start_failed(reader_error(a)));
  }
  // Only a gzip stream is accepted: a bare tar, which libarchive would read with no filter, is
  // refused here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return fail(rules.start_failed("the archive is not gzip-compressed"));
  }

  BatchPipe pipe;
  DiskWriter writer(destination);
  // The thread uses pipe and writer from this frame; the Joiner below closes the pipe and joins on
  // every early return, so the thread never outlives them.
  std::thread writer_thread([&] { writer.run(pipe); });
  struct Joiner {
    BatchPipe& pipe;
    std::thread& thread;
    ~Joiner() {
      pipe.close();
      if (thread.joinable()) thread.join();
    }
  } joiner{pipe, writer_thread};

  std::optional<std::string> failure;
  // The batch being filled. It becomes null once the writer has aborted, which ends the loop.
  std::unique_ptr<Batch> batch = pipe.acquire();
  // Hands the current batch over only when it holds jobs, then takes a fresh one; false when the
  // writer has given up.
  auto hand_over = [&]() -> bool {
    if (batch && (!batch->jobs.empty())) {
      if (!pipe.push(std::move(batch))) return false;
      batch = pipe.acquire();
      return batch != nullptr;
    }
    return batch != nullptr;
  };
  auto add_record = [&](ArchiveEntry entry, const EntryPlan& plan) -> std::uint32_t {
    batch->records.push_back(Record{std::move(entry), plan.relative, plan.link_relative});
    return static_cast<std::uint32_t>(batch->records.size() - 1);
  };

  while (!failure && batch) {
    struct archive_entry* ae = nullptr;
    int r = archive_read_next_header(a, &ae);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {  // ARCHIVE_RETRY too: a damaged header
      failure = rules.next_entry_failed(reader_error(a));
      break;
    }
    ArchiveEntry entry = describe(ae);
    EntryPlan plan = rules.plan(entry);

    if (plan.action == EntryPlan::Action::Skip) continue;
    if (plan.action == EntryPlan::Action::Fail) {
      failure = plan.error;
      break;
    }
    // A Run plan needs the disk to hold every earlier entry, so everything batched so far is
    // written before plan.run. A writer failure takes precedence and ends the loop.
    if (plan.action == EntryPlan::Action::Run) {
      if (!hand_over()) break;
      pipe.wait_written();
      if (writer.failure()) break;
      if (auto st = plan.run(); !st) failure = st.error();
      continue;
    }

    // The job limit is checked once per entry, so one file's FileData jobs can carry a batch past
    // it.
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
        // Copied before the entry moves into the record, because a read error can come after the
        // record's batch has been handed over.
        ArchiveEntry copy_for_errors = entry;
        auto idx = add_record(std::move(entry), plan);
        batch->jobs.push_back(Job{Job::Kind::FileBegin, idx});
        for (;;) {
          // The rest of the file goes into the next batch; the writer keeps
          // the file open across batches.
          if (batch->space() < kMinReadSpace && !hand_over()) break;
          // Each read is at most 256 KiB and goes only into a batch with that much room, so one 4
          // MiB arena takes up to 16 pieces before it is handed on.
          la_ssize_t n = archive_read_data(a, batch->arena.get() + batch->used,
                                           std::min(batch->space(), kMinReadSpace));
          // Batches of this file handed over earlier may already be written. The current batch is
          // never handed over, and the writer closes the open file when it runs out of batches.
          if (n < 0) {
            failure = rules.write_failed(copy_for_errors, WriteFailure{WriteFailure::Step::Contents,
                                                                       destination / plan.relative,
                                                                       reader_error(a)});
            break;
          }
          if (n == 0) {
            batch->jobs.push_back(Job{Job::Kind::FileEnd});
            break;
          }
          // The record index is unused for FileData; offset and length locate the content in this
          // batch's arena.
          batch->jobs.push_back(Job{Job::Kind::FileData, 0, batch->used, static_cast<std::size_t>(n)});
          batch->used += static_cast<std::size_t>(n);
        }
        break;
      }
      default:
        break;  // devices and the like are never created
    }
  }

  // The last partial batch goes over only when the reader did not fail; after a reader failure it
  // is dropped unwritten.
  if (!failure && batch && !batch->jobs.empty()) pipe.push(std::move(batch));
  // Closed and joined here, before the writer's state is read. The Joiner's later close and join
  // then have nothing left to do.
  pipe.close();
  writer_thread.join();

  // When both sides failed, the writer's failure is the one answered.
  if (auto wf = writer.failure()) return fail(rules.write_failed(wf->entry, wf->failure));
  if (failure) return fail(*failure);

  // Links are checked only once every entry exists, because a later entry can create what a link
  // resolves through. The first escaping link fails the extraction with its target text, and what
  // was extracted stays.
  for (const auto& link : writer.symlinks()) {
    if (!symlink_stays_inside(destination, link)) {
      std::error_code ec;
      auto target = fs::read_symlink(destination / link, ec);
      return fail(rules.link_escapes(link, to_utf8_lossy(target.string())));
    }
  }
  // Last, because creating entries inside a folder changes its modification time; a failed link
  // check skips this step.
  writer.finish_folders();
  return ok();
}

}  // namespace marrowby::payload_updater
