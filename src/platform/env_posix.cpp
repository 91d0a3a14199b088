/*
 * Implements Env on POSIX system calls. Most file work goes to the files:: helpers, and process,
 * opener and port work goes to the platform free functions. This file adds the conversion of stat
 * results to FileInfo, a readdir loop shared by both folder listings, creation of missing parent
 * folders, and the step that turns errno or a std::error_code into the io_error_text failure. The
 * writable, readable and lock objects each own one files::Fd, and every Env call goes straight to
 * the system with no state kept between calls.
 */
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/opener.h"
#include "platform/platform.h"
#include "platform/ports_loopback.h"
#include "platform/resources.h"
#include "support/io.h"

namespace marrowby::platform {

namespace {

// Reads errno, so it must run right after the failing call, before anything else can overwrite
// errno.
Status errno_failure() { return fail(io_error_text(errno)); }

// Pairs with the non-throwing std::filesystem overloads: an empty code means success.
Status from_error_code(const std::error_code& ec) {
  if (ec) return fail(io_error_text(ec));
  return ok();
}

// Example: tv_sec 10 and tv_nsec 500000000 give 10.5 s after the epoch, cast to system_clock's
// resolution, which truncates if that resolution is coarser.
std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// A fifo, socket or device falls through to kOther.
FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kFile;
  if (S_ISDIR(mode)) return FileType::kFolder;
  if (S_ISLNK(mode)) return FileType::kLink;
  return FileType::kOther;
}

// Declared ahead so that info_of can use it before its definition.
FileInfo info_of_stat(const struct stat& st);

// Nothing there answers kNone, as std::filesystem's status does: a missing
// entry, or a path that runs through a file.
Result<FileInfo> info_of(const fs::path& path, bool follow_link) {
  struct stat st {};
  int rc = follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // ENOTDIR covers a path running through a file, such as "notes.txt/x", which answers kNone
    // instead of an error.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return fail(io_error_text(errno));
  }
  return info_of_stat(st);
}

FileInfo info_of_stat(const struct stat& st) {
  FileInfo info;
  info.type = type_of_mode(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.link_count = static_cast<std::uint64_t>(st.st_nlink);
  info.modified = to_time_point(st.st_mtim);
  info.changed = to_time_point(st.st_ctim);
  return info;
}

class PosixWritableFile final : public WritableFile {
 public:
  // `size` is the starting count: the existing length for kAppend, else 0. write_all receives
  // size_ by address so it can keep size() up to date.
  PosixWritableFile(files::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  Status append(std::string_view bytes) override {
    // Each method checks fd_ first, so after close() every call answers "the file is closed", and
    // a second close never closes the descriptor twice.
    if (!fd_) return fail("the file is closed");
    return files::write_all(fd_.get(), bytes, &size_);
  }
  Status sync() override {
    if (!fd_) return fail("the file is closed");
    if (::fsync(fd_.get()) != 0) return errno_failure();
    return ok();
  }
  Status close() override {
    if (!fd_) return fail("the file is closed");
    return fd_.close();
  }
  std::uint64_t size() const override { return size_; }

 private:
  files::Fd fd_;
  std::uint64_t size_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(files::Fd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    // Retries only on EINTR. A short read is returned as it is, so callers loop until read answers
    // 0.
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(io_error_text(errno));
    }
  }
  Status seek(std::uint64_t offset) override {
    // lseek accepts an offset past the end, and later reads there answer 0.
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno_failure();
    return ok();
  }
  // Asks the open descriptor each time, so the answer follows growth made through other
  // descriptors.
  Result<std::uint64_t> size() const override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(io_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  files::Fd fd_;
};

// The lock lasts exactly as long as fd_, so destroying this object releases it.
class PosixHeldLock final : public HeldLock {
 public:
  explicit PosixHeldLock(files::Fd fd) : fd_(std::move(fd)) {}
  // Closing the last descriptor of the open file releases the flock.
  Status set_note(std::string_view text) override { return files::replace_content(fd_.get(), text); }

 private:
  files::Fd fd_;
};

}  // namespace

std::optional<std::string> PosixEnv::var(std::string_view name) const {
  // getenv needs a NUL-terminated name, hence the copy. A variable set to empty yields "" and not
  // nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Environment PosixEnv::variables() const { return current_environment(); }

Result<fs::path> PosixEnv::executable_path() const { return current_executable_path(); }

std::chrono::system_clock::time_point PosixEnv::wall_now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point PosixEnv::monotonic_now() const { return std::chrono::steady_clock::now(); }

bool PosixEnv::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  // This test comes before the duration test, so an already requested stop answers false even for
  // a zero duration.
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::milliseconds::zero()) return true;
  // With no stop source, a plain sleep that nothing can cut short is enough.
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  // Nothing else ever notifies this variable: only the stop request, through
  // the callback the wait registers, ends the wait early. The wait measures
  // on the steady clock and goes back to sleep after a spurious wake-up.
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The stop_token overload of wait_for answers the predicate's final value, so true means
  // stopped. Example: 100 ms asked for, stop at 30 ms: the wait ends at 30 ms and the call answers
  // false.
  return !stopped.wait_for(lock, stop, duration, [&] { return stop.stop_requested(); });
}

Result<std::string> PosixEnv::read_file(const fs::path& path) {
  // files::open_for_reading is where links are followed and non-regular files refused.
  auto fd = files::open_for_reading(path);
  if (!fd) return fail(fd.error());
  return files::read_all(fd->get());
}

Status PosixEnv::write_file(const fs::path& path, std::string_view bytes) {
  return files::write_file(path, bytes, WriteMode::kTruncate);
}

Status PosixEnv::append_file(const fs::path& path, std::string_view bytes) {
  return files::write_file(path, bytes, WriteMode::kAppend);
}

Status PosixEnv::replace_file(const fs::path& path, std::string_view bytes, ReplaceStep* failed_step) {
  return files::replace_file(path, bytes, failed_step);
}

Result<std::unique_ptr<WritableFile>> PosixEnv::open_for_writing(const fs::path& path, WriteMode mode, unsigned perms) {
  auto fd = files::open_for_writing(path, mode, perms);
  if (!fd) return fail(fd.error());
  std::uint64_t size = 0;
  // Only an appended file starts with content. kTruncate and kCreateNew start empty, so the count
  // is 0. If fstat fails, fd is dropped and closes the file.
  if (mode == WriteMode::kAppend) {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(io_error_text(errno));
    size = static_cast<std::uint64_t>(st.st_size);
  }
  return std::make_unique<PosixWritableFile>(std::move(*fd), size);
}

Result<std::unique_ptr<ReadableFile>> PosixEnv::open_for_reading(const fs::path& path, bool follow_link) {
  auto fd = files::open_for_reading(path, follow_link);
  if (!fd) return fail(fd.error());
  return std::make_unique<PosixReadableFile>(std::move(*fd));
}

Result<FileInfo> PosixEnv::file_info(const fs::path& path) { return info_of(path, false); }

Result<FileInfo> PosixEnv::target_info(const fs::path& path) { return info_of(path, true); }

namespace {

// Calls `visit` with the open folder's stream and each entry of `path` but
// "." and "..", in the system's order; answers the first read error.
Status for_each_entry(const fs::path& path, const std::function<void(DIR*, const dirent&)>& visit) {
  // O_DIRECTORY makes a non-folder fail here with "Not a directory". O_CLOEXEC keeps the header's
  // close-on-exec rule.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(io_error_text(errno));
  DIR* dir = ::fdopendir(fd.get());
  // If fdopendir fails, fd still owns the descriptor and closes it.
  if (dir == nullptr) return fail(io_error_text(errno));
  (void)fd.release();  // the stream owns it now
  int error = 0;
  for (;;) {
    // readdir answers null both at the end and on error. Resetting errno tells the two apart: it
    // stays 0 only at the end.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    visit(dir, *e);
  }
  ::closedir(dir);
  if (error != 0) return fail(io_error_text(error));
  return ok();
}

}  // namespace

Result<std::vector<FolderEntry>> PosixEnv::list_folder(const fs::path& path) {
  std::vector<FolderEntry> entries;
  auto read = for_each_entry(path, [&](DIR* dir, const dirent& e) {
    // kOther is kept for fifos, sockets and devices, and for DT_UNKNOWN entries whose fstatat
    // fails with anything but ENOENT.
    FolderEntry entry{std::string(e.d_name), FileType::kOther};
    switch (e.d_type) {
      case DT_REG: entry.type = FileType::kFile; break;
      case DT_DIR: entry.type = FileType::kFolder; break;
      case DT_LNK: entry.type = FileType::kLink; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a separate look.
        struct stat st {};
        if (::fstatat(::dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = type_of_mode(st.st_mode);
        } else if (errno == ENOENT) {
          return;  // removed meanwhile
        }
        break;
      }
      default: break;
    }
    entries.push_back(std::move(entry));
  });
  if (!read) return fail(read.error());
  return entries;
}

Result<std::vector<FolderEntryInfo>> PosixEnv::list_folder_info(const fs::path& path) {
  std::vector<FolderEntryInfo> entries;
  auto read = for_each_entry(path, [&](DIR* dir, const dirent& e) {
    // Looked at relative to the open folder: no path to resolve again.
    struct stat st {};
    // Any fstatat failure drops the entry, not only ENOENT.
    if (::fstatat(::dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    entries.push_back(FolderEntryInfo{std::string(e.d_name), info_of_stat(st)});
  });
  if (!read) return fail(read.error());
  return entries;
}

namespace {

// Follows links, so a link to a folder counts as a folder.
bool is_folder_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir for `path`, and where that finds no folder to make it in, first for
// its parents; 0, or the errno of the first folder that could not be made.
// So a file standing where a folder goes answers what mkdir says of it
// ("File exists"), not "Not a directory" from a folder below it, and a
// folder made meanwhile by someone else is as good.
int make_folders(const fs::path& path) {
  if (path.empty()) return 0;
  // 0777 is reduced by the umask.
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  // EEXIST on an existing folder answers 0, which is how an already present folder succeeds.
  // Example: "/a/b/c" with "/a/b" a file: mkdir answers ENOTDIR, the recursion's mkdir on "/a/b"
  // answers EEXIST, "/a/b" is not a folder, so EEXIST is returned.
  if (error != ENOENT && error != ENOTDIR) return is_folder_at(path) ? 0 : error;
  const fs::path parent = path.parent_path();
  // Stops at "/", whose parent is itself, and at a relative single name, whose parent is empty.
  // Both answer the ENOENT or ENOTDIR from above.
  if (parent.empty() || parent == path) return error;
  if (int parent_error = make_folders(parent); parent_error != 0) return parent_error;
  // Retried once the parents exist. Example: "/a/b/c" with only "/a" present: ENOENT, then "/a/b"
  // is made, then "c" succeeds.
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  error = errno;
  return is_folder_at(path) ? 0 : error;
}

}  // namespace

Status PosixEnv::create_folders(const fs::path& path) {
  if (int error = make_folders(path); error != 0) return fail(io_error_text(error));
  return ok();
}

Status PosixEnv::create_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return errno_failure();
  return ok();
}

Result<fs::path> PosixEnv::create_private_folder(const fs::path& parent, std::string_view prefix) {
  // Example: parent "/tmp" and prefix "run-" give "/tmp/run-XXXXXX". mkdtemp rewrites the six X's
  // in place through the writable buffer.
  std::string name = (parent / std::string(prefix)).string();
  name += "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return fail(io_error_text(errno));
  return fs::path(name);
}

Status PosixEnv::remove(const fs::path& path) {
  std::error_code ec;
  // The error_code overload treats a missing path as success.
  fs::remove(path, ec);
  return from_error_code(ec);
}

Status PosixEnv::remove_tree(const fs::path& path) {
  // libstdc++ walks the tree through descriptors opened with O_NOFOLLOW and
  // removes each entry relative to its folder: a link is removed, never
  // entered, even one swapped in during the walk.
  std::error_code ec;
  fs::remove_all(path, ec);
  return from_error_code(ec);
}

Status PosixEnv::rename(const fs::path& from, const fs::path& to) {
  // On POSIX, std::rename is rename(2), with its replace-at-target behaviour.
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return ok();
}

Status PosixEnv::create_symlink(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return errno_failure();
  return ok();
}

Status PosixEnv::create_hard_link(const fs::path& existing, const fs::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return errno_failure();
  return ok();
}

Result<fs::path> PosixEnv::read_symlink(const fs::path& link) {
  // readlink neither adds a NUL nor reports truncation, so a result that fills the buffer might be
  // cut short. Example: a 300-byte target answers 256 first, then 300 with a 512-byte buffer, and
  // is trimmed to 300.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(io_error_text(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: read again
  }
}

Status PosixEnv::resize_file(const fs::path& path, std::uint64_t size) { return files::resize_file(path, size); }

Status PosixEnv::set_permissions(const fs::path& path, unsigned mode) {
  // Masked to 07777 so type bits never reach chmod.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return errno_failure();
  return ok();
}

Status PosixEnv::set_modified(const fs::path& path, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  // floor, not duration_cast, keeps nanoseconds within [0, 1e9) for times before the epoch, as
  // utimensat requires. Example: -1.5 s gives -2 s plus 500000000 ns.
  auto secs = floor<seconds>(since_epoch);
  struct timespec times[2]{};
  // UTIME_OMIT leaves the access time as it is. Flags 0 means a link is followed.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(duration_cast<nanoseconds>(since_epoch - secs).count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errno_failure();
  return ok();
}

Result<std::uint64_t> PosixEnv::free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(io_error_text(errno));
  // What an unprivileged process may still use, not the root reserve.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

MachineFacts PosixEnv::machine_facts(const fs::path& near) { return read_machine_facts(near); }

Result<std::unique_ptr<HeldLock>> PosixEnv::lock_file(const fs::path& lock_file, bool wait) {
  // Answers an error, a null when wait is false and another holder has the lock, or a held
  // descriptor.
  auto held = files::lock_file(lock_file, wait);
  if (!held) return fail(held.error());
  // The empty pointer is the "held by someone else" answer, not a failure.
  if (!*held) return std::unique_ptr<HeldLock>();
  return std::make_unique<PosixHeldLock>(std::move(**held));
}

std::uint32_t PosixEnv::process_id() const { return current_process_id(); }

Result<ChildProcess> PosixEnv::spawn(const SpawnRequest& request) { return ChildProcess::spawn(request); }

std::optional<ProcessInfo> PosixEnv::inspect_process(std::uint32_t pid) { return platform::inspect_process(pid); }

bool PosixEnv::process_running(std::uint32_t pid) { return platform::process_running(pid); }

Result<bool> PosixEnv::kill_process_group_if(std::uint32_t pid, const std::function<bool(const ProcessInfo&)>& accept) {
  return platform::kill_process_group_if(pid, accept);
}

Status PosixEnv::open_with_default_handler(const std::string& target) {
  // The environment is read at each call, so the handler sees variables as they are now.
  return platform::open_with_default_handler(target, variables());
}

RevealStatus PosixEnv::reveal_in_folder(const fs::path& item) { return platform::reveal_in_folder(item, variables()); }

bool PosixEnv::is_port_available(std::uint16_t port) { return platform::is_port_available(port); }

Result<std::uint16_t> PosixEnv::find_free_port() { return platform::find_free_port(); }

}  // namespace marrowby::platform
