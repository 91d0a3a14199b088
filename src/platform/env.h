#pragma once
// The one door to the operating system.
//
// Everything the shell's modules need of the system goes through an Env:
// files and folders, environment variables, the wall and monotonic clocks
// with sleeping and waiting, child processes, the desktop's opener and
// loopback ports. Modules receive it from the application handle or from
// their constructor, never from a global, so that a test can hand them its
// own: one with an environment map of its own, a clock it advances, and
// writes or renames that fail on demand (tests/testkit/fake_env.h).
//
// PosixEnv (env_posix.cpp) is this system's implementation; a port to another
// system implements Env again and changes nothing else.
//
// Every method may be called from any thread. Fallible methods answer a value
// or the system's error text, "<description> (os error N)", as support/io.h
// writes it, or "not a regular file" where only a regular file will do;
// callers put their "Failed to …: " before it. The opener and the port search
// answer the texts of opener.h and ports_loopback.h, which carry their own.
//
// Files the shell creates are never opened through a symbolic link in the
// last path component, and every descriptor is close-on-exec.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_info.h"
#include "platform/process.h"
#include "support/result.h"

namespace marrowby::platform {

namespace fs = std::filesystem;

// What a path names, looked at without following a final symbolic link
// (lstat) unless the call says otherwise.
enum class FileType { kNone, kFile, kFolder, kLink, kOther };

struct FileInfo {
  FileType type = FileType::kNone;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits (07777)
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::uint64_t link_count = 0;  // names the file has (hard links); 1 for most
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point changed;  // status change (ctime)
};

// The step of replace_file that failed: writing the temporary file (its
// creation included), or renaming it over the target.
enum class ReplaceStep { kWrite, kRename };

// How open_for_writing opens a file.
enum class WriteMode {
  kTruncate,   // create or truncate
  kAppend,     // create or append at the end
  kCreateNew,  // create; fails with "File exists (os error 17)" when anything is there
};

// An exclusive lock held on a lock file until the object is destroyed. It
// excludes other processes and other holders in this process alike: a thread
// that holds it must not ask for it again.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
  // Replaces the lock file's content: a note for whoever finds it locked,
  // such as the holder's process id.
  virtual Status set_note(std::string_view text) = 0;
};

struct FolderEntry {
  std::string name;
  FileType type = FileType::kNone;  // of the entry itself, links not followed
};

struct FolderEntryInfo {
  std::string name;
  FileInfo info;  // of the entry itself, links not followed
};

// A file open for writing at its end. Closing (or destroying) it releases
// the descriptor; data is on the disk only after sync(). After close() every
// call fails. One thread at a time uses it.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view bytes) = 0;
  virtual Status sync() = 0;
  virtual Status close() = 0;
  // Bytes written through this object plus what the file held when opened
  // for appending.
  virtual std::uint64_t size() const = 0;
};

// A regular file open for reading. One thread at a time uses it.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `capacity` bytes at the current position; 0 at the end.
  virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
  // Moves the position (from the start); past the end reads nothing.
  virtual Status seek(std::uint64_t offset) = 0;
  virtual Result<std::uint64_t> size() const = 0;
};

// Why reveal_in_folder failed: the file manager answered with a refusal, or
// none answered and opening the folder failed too. `text` is the error text.
struct RevealFailure {
  enum class Kind { kRefused, kOpenFailed };
  Kind kind = Kind::kOpenFailed;
  std::string text;
};
using RevealStatus = std::expected<void, RevealFailure>;

class Env {
 public:
  virtual ~Env() = default;

  // ---- Environment variables ------------------------------------------
  // The value of `name`, present even when empty; nothing when unset.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
  // The whole environment, for a child process to start from.
  virtual Environment variables() const = 0;

  // ---- Known folders (from the variables above) -----------------------
  // $HOME when absolute.
  std::optional<fs::path> home() const;
  // $XDG_DATA_HOME when absolute, else $HOME/.local/share.
  std::optional<fs::path> data_home() const;
  // $XDG_CACHE_HOME when absolute, else $HOME/.cache.
  std::optional<fs::path> cache_home() const;
  // $XDG_CONFIG_HOME when absolute, else $HOME/.config.
  std::optional<fs::path> config_home() const;
  // XDG_DOWNLOAD_DIR from user-dirs.dirs in config_home() when it names one
  // ("$HOME/…" or an absolute path in double quotes, a backslash before ",
  // \, $ or ` standing for that character; a value that would expand
  // anything else is passed over; a later line wins), else $HOME/Downloads;
  // nothing without a home. Reads that file through read_file.
  std::optional<fs::path> downloads_dir();
  // $TMPDIR when absolute, else /tmp.
  fs::path temp_dir() const;
  // The folder of the files that ship with the application: first of
  // $MARROWBY_RESOURCE_DIR (when set and not empty), a `resources` folder next
  // to the executable, <prefix>/share/marrowby-desktop where <prefix> is the
  // parent of the executable's folder — each of the last two when it is a
  // folder (through target_info); else an error naming what was looked for.
  Result<fs::path> resource_dir();
  // The running executable's absolute path.
  virtual Result<fs::path> executable_path() const = 0;

  // ---- Clocks -------------------------------------------------------------
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Sleeps on the monotonic clock. Answers false, at once, when `stop` is
  // (or becomes) requested before the time has passed, and when it is
  // requested already, whatever the duration; true once the time has passed.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {}) = 0;

  // ---- Files and folders ---------------------------------------------
  // The whole content of a regular file (links followed; a fifo or device is
  // refused without blocking).
  virtual Result<std::string> read_file(const fs::path& path) = 0;
  // Creates or truncates; never through a link; regular files only.
  virtual Status write_file(const fs::path& path, std::string_view bytes) = 0;
  // Creates or appends; never through a link; regular files only.
  virtual Status append_file(const fs::path& path, std::string_view bytes) = 0;
  // Replaces the whole file through a unique sibling temporary file, flushed
  // to the disk and renamed over `path`: readers see the old or the new
  // content, never a mix; on failure `path` is untouched, no temporary file
  // is left, and `failed_step` (when given) tells which step failed.
  virtual Status replace_file(const fs::path& path, std::string_view bytes, ReplaceStep* failed_step = nullptr) = 0;
  // Never through a link ("Too many levels of symbolic links (os error 40)");
  // regular files only (a fifo is refused without blocking, and kTruncate
  // empties nothing else). New files get `perms` less the umask.
  virtual Result<std::unique_ptr<WritableFile>> open_for_writing(const fs::path& path, WriteMode mode,
                                                                 unsigned perms = 0644) = 0;
  // Regular files only (a fifo or device is refused without blocking);
  // `follow_link` false refuses a link in the last component.
  virtual Result<std::unique_ptr<ReadableFile>> open_for_reading(const fs::path& path, bool follow_link = true) = 0;

  // Without following a final link; kNone (not an error) when nothing is there.
  virtual Result<FileInfo> file_info(const fs::path& path) = 0;
  // Following links; kNone when nothing (or a dangling link) is there.
  virtual Result<FileInfo> target_info(const fs::path& path) = 0;
  // Entries other than "." and "..", in no particular order.
  virtual Result<std::vector<FolderEntry>> list_folder(const fs::path& path) = 0;
  // The entries with what each is (lstat, relative to the open folder): one
  // call instead of list_folder and file_info per entry, for walks over
  // large trees. An entry that cannot be looked at (removed meanwhile) is
  // left out.
  virtual Result<std::vector<FolderEntryInfo>> list_folder_info(const fs::path& path) = 0;
  // The folder and its missing parents; success when it exists as a folder.
  // A failure is what mkdir answered for the first folder it could not make:
  // a file where a folder goes, also above the last one, is "File exists
  // (os error 17)".
  virtual Status create_folders(const fs::path& path) = 0;
  // One folder; fails when anything is there ("File exists (os error 17)").
  virtual Status create_folder(const fs::path& path) = 0;
  // A new folder <parent>/<prefix>XXXXXX with a random suffix, mode 0700,
  // made where nothing was (mkdtemp): never an existing folder, never
  // through a link. Answers its path.
  virtual Result<fs::path> create_private_folder(const fs::path& parent, std::string_view prefix) = 0;
  // A file, link or empty folder; success when nothing is there.
  virtual Status remove(const fs::path& path) = 0;
  // The tree below and including `path`, never following a link (a link is
  // removed, not what it names); success when nothing is there.
  virtual Status remove_tree(const fs::path& path) = 0;
  // rename(2): replaces a file (or an empty folder) at `to`.
  virtual Status rename(const fs::path& from, const fs::path& to) = 0;
  virtual Status create_symlink(const fs::path& target, const fs::path& link) = 0;
  virtual Status create_hard_link(const fs::path& existing, const fs::path& link) = 0;
  virtual Result<fs::path> read_symlink(const fs::path& link) = 0;
  // Cuts a regular file to `size` bytes, or extends it with zero bytes;
  // never through a link ("Too many levels of symbolic links (os error
  // 40)"); a missing file is an error, not created.
  virtual Status resize_file(const fs::path& path, std::uint64_t size) = 0;
  // Permission bits of what `path` names (links followed).
  virtual Status set_permissions(const fs::path& path, unsigned mode) = 0;
  virtual Status set_modified(const fs::path& path, std::chrono::system_clock::time_point when) = 0;
  // The free space of the file system holding `path`, in bytes.
  virtual Result<std::uint64_t> free_space(const fs::path& path) = 0;
  // The machine the shell runs on, read afresh (platform/machine_info.h), the
  // disk being the file system that holds `near`. Never fails.
  virtual MachineFacts machine_facts(const fs::path& near) = 0;
  // An exclusive lock on `lock_file` (created when missing, never through a
  // link). `wait` false answers null when another holder has it.
  virtual Result<std::unique_ptr<HeldLock>> lock_file(const fs::path& lock_file, bool wait) = 0;

  // ---- Processes, opener, ports ----------------------------------------
  // The id of the running process.
  virtual std::uint32_t process_id() const = 0;
  // Starts a child (see ChildProcess::spawn for its contract).
  virtual Result<ChildProcess> spawn(const SpawnRequest& request) = 0;
  // What the system tells about process `pid`; nothing when no such process
  // runs (a zombie does not) or it cannot be inspected.
  virtual std::optional<ProcessInfo> inspect_process(std::uint32_t pid) = 0;
  // Whether a process with this id runs (a zombie does not).
  virtual bool process_running(std::uint32_t pid) = 0;
  // Kills process `pid` (SIGKILL), and with it the rest of its process group
  // when it leads one, but only when `accept` approves what inspect_process
  // finds about it. The process is pinned from that look to the signal, so
  // an id that was reused in between is never signalled. Answers whether it
  // was killed.
  virtual Result<bool> kill_process_group_if(std::uint32_t pid,
                                             const std::function<bool(const ProcessInfo&)>& accept) = 0;
  // Opens a URL or path with the desktop's default handler, started with
  // variables() as its environment.
  virtual Status open_with_default_handler(const std::string& target) = 0;
  // Shows `item` selected in the file manager: the FileManager1 ShowItems
  // call on the session bus of variables() (file_manager.h), a success once
  // the file manager replies. When none answers, opens the folder that holds
  // `item` as open_with_default_handler does.
  virtual RevealStatus reveal_in_folder(const fs::path& item) = 0;
  // Whether 127.0.0.1:`port` can be bound now.
  virtual bool is_port_available(std::uint16_t port) = 0;
  // A port the system picks on 127.0.0.1.
  virtual Result<std::uint16_t> find_free_port() = 0;
};

// This system's Env. Stateless apart from what the system holds; one object
// serves the whole process and any number may exist.
class PosixEnv : public Env {
 public:
  std::optional<std::string> var(std::string_view name) const override;
  Environment variables() const override;
  Result<fs::path> executable_path() const override;

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {}) override;

  Result<std::string> read_file(const fs::path& path) override;
  Status write_file(const fs::path& path, std::string_view bytes) override;
  Status append_file(const fs::path& path, std::string_view bytes) override;
  Status replace_file(const fs::path& path, std::string_view bytes, ReplaceStep* failed_step = nullptr) override;
  Result<std::unique_ptr<WritableFile>> open_for_writing(const fs::path& path, WriteMode mode,
                                                         unsigned perms = 0644) override;
  Result<std::unique_ptr<ReadableFile>> open_for_reading(const fs::path& path, bool follow_link = true) override;
  Result<FileInfo> file_info(const fs::path& path) override;
  Result<FileInfo> target_info(const fs::path& path) override;
  Result<std::vector<FolderEntry>> list_folder(const fs::path& path) override;
  Result<std::vector<FolderEntryInfo>> list_folder_info(const fs::path& path) override;
  Status create_folders(const fs::path& path) override;
  Status create_folder(const fs::path& path) override;
  Result<fs::path> create_private_folder(const fs::path& parent, std::string_view prefix) override;
  Status remove(const fs::path& path) override;
  Status remove_tree(const fs::path& path) override;
  Status rename(const fs::path& from, const fs::path& to) override;
  Status create_symlink(const fs::path& target, const fs::path& link) override;
  Status create_hard_link(const fs::path& existing, const fs::path& link) override;
  Result<fs::path> read_symlink(const fs::path& link) override;
  Status resize_file(const fs::path& path, std::uint64_t size) override;
  Status set_permissions(const fs::path& path, unsigned mode) override;
  Status set_modified(const fs::path& path, std::chrono::system_clock::time_point when) override;
  Result<std::uint64_t> free_space(const fs::path& path) override;
  MachineFacts machine_facts(const fs::path& near) override;
  Result<std::unique_ptr<HeldLock>> lock_file(const fs::path& lock_file, bool wait) override;

  std::uint32_t process_id() const override;
  Result<ChildProcess> spawn(const SpawnRequest& request) override;
  std::optional<ProcessInfo> inspect_process(std::uint32_t pid) override;
  bool process_running(std::uint32_t pid) override;
  Result<bool> kill_process_group_if(std::uint32_t pid, const std::function<bool(const ProcessInfo&)>& accept) override;
  Status open_with_default_handler(const std::string& target) override;
  RevealStatus reveal_in_folder(const fs::path& item) override;
  bool is_port_available(std::uint16_t port) override;
  Result<std::uint16_t> find_free_port() override;
};

}  // namespace marrowby::platform
