/*
 * Stands in for the platform layer in tests. Most file, process and port calls are forwarded to
 * the real implementation held in real_. Reads, writes, renames, removals and locks first consult
 * failure rules that a test adds, and a matching rule returns its error instead of touching the
 * disk. The fake keeps its own variables, its own clock and an optional executable path and
 * machine facts. A test moves the clock with advance(), which wakes sleep_for callers through two
 * condition variables. Open and reveal requests are recorded rather than carried out unless the
 * real opener is switched on. All of this shared state is guarded by mutex_.
 */
#include "testkit/fake_env.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/opener.h"

namespace marrowby::testkit {

using platform::Environment;
using platform::FileInfo;
using platform::FolderEntry;
using platform::FolderEntryInfo;
using platform::HeldLock;
using platform::ReadableFile;
using platform::WritableFile;
using platform::WriteMode;

namespace {

// Long enough for any loaded machine, short enough that a test whose loop
// never sleeps fails in its own time instead of at the harness's.
constexpr auto kSleeperWaitLimit = std::chrono::seconds(60);

// Both paths are compared after lexical normalisation, so a/./b matches a/b. The filesystem is
// never asked, so two different spellings of one file through a symlink or a different working
// folder do not match.
PathPredicate same_path(const fs::path& path) {
  return [wanted = path.lexically_normal()](const fs::path& p) { return p.lexically_normal() == wanted; };
}

}  // namespace

// A file opened through the FakeEnv that consults its rules at every write,
// so a rule can strike a file that is already open ("the disk filled up").
class FakeEnv::CheckedWritableFile final : public WritableFile {
 public:
  // Keeps a reference to the FakeEnv, which must outlive every file opened through it.
  CheckedWritableFile(const FakeEnv& env, fs::path path, std::unique_ptr<WritableFile> file)
      : env_(env), path_(std::move(path)), file_(std::move(file)) {}

  // The rules are looked up on every call rather than at open time, so a rule added after opening
  // still fails later writes, and a failed write passes nothing to the real file.
  Status append(std::string_view bytes) override {
    if (auto error = env_.injected_failure(Operation::kWrite, path_)) return fail(*error);
    return file_->append(bytes);
  }
  Status sync() override {
    if (auto error = env_.injected_failure(Operation::kWrite, path_)) return fail(*error);
    return file_->sync();
  }
  // Closing and asking the size are never subject to rules.
  Status close() override { return file_->close(); }
  std::uint64_t size() const override { return file_->size(); }

 private:
  const FakeEnv& env_;
  fs::path path_;
  std::unique_ptr<WritableFile> file_;
};

// The read-side counterpart: each read consults the kRead rules, while seek and size pass straight
// through.
class FakeEnv::CheckedReadableFile final : public ReadableFile {
 public:
  CheckedReadableFile(const FakeEnv& env, fs::path path, std::unique_ptr<ReadableFile> file)
      : env_(env), path_(std::move(path)), file_(std::move(file)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (auto error = env_.injected_failure(Operation::kRead, path_)) return fail(*error);
    return file_->read(buffer, capacity);
  }
  Status seek(std::uint64_t offset) override { return file_->seek(offset); }
  Result<std::uint64_t> size() const override { return file_->size(); }

 private:
  const FakeEnv& env_;
  fs::path path_;
  std::unique_ptr<ReadableFile> file_;
};

// Both clocks start at the given instants and move only through advance(), unless use_real_clock()
// is called.
FakeEnv::FakeEnv(Environment variables, FakeClockStart clock)
    : variables_(std::move(variables)), wall_(clock.wall), monotonic_(clock.monotonic) {}

FakeEnv FakeEnv::with_process_environment(FakeClockStart clock) {
  // The fake takes its own copy of the process variables, so later set_var and unset_var calls
  // change that copy and not the process.
  return FakeEnv(platform::current_environment(), clock);
}

// ---- Variables and the executable ------------------------------------------

void FakeEnv::set_var(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  platform::set_environment_variable(variables_, name, value);
}

void FakeEnv::unset_var(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Every entry with exactly this name is removed, including repeats.
  std::erase_if(variables_, [&](const auto& entry) { return entry.first == name; });
}

void FakeEnv::set_executable_path(const fs::path& path) {
  std::lock_guard lock(mutex_);
  executable_path_ = path;
}

std::optional<std::string> FakeEnv::var(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return platform::find_environment_variable(variables_, std::string(name));
}

Environment FakeEnv::variables() const {
  std::lock_guard lock(mutex_);
  return variables_;
}

Result<fs::path> FakeEnv::executable_path() const {
  {
    std::lock_guard lock(mutex_);
    // An executable path set by the test wins, and otherwise the real one is asked after the lock
    // is released.
    if (executable_path_) return *executable_path_;
  }
  return real_.executable_path();
}

// ---- Clock --------------------------------------------------------------------

void FakeEnv::advance(std::chrono::steady_clock::duration by) {
  // real_clock_ is read without the lock, so switching to the real clock has to happen before
  // other threads use the clock.
  if (real_clock_) throw std::logic_error("advance() on a FakeEnv that uses the real clock");
  if (by < by.zero()) throw std::invalid_argument("the clocks do not go backwards");
  std::unique_lock lock(mutex_);
  monotonic_ += by;
  // Both clocks move by the same amount, with the steady duration cast to the system clock's unit.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  // Each advance gets its own generation, so each sleeper can show that it has looked at this
  // particular advance.
  ++generation_;
  clock_moved_.notify_all();
  // Waiting here for every sleeper to look makes a test's next step
  // deterministic: a sleeper whose time has come looks and leaves its entry
  // under one hold of the lock, so once this returns it no longer counts,
  // though it may not have run on yet.
  sleepers_changed_.wait(lock, [&] {
    // With no sleepers this returns at once. A sleeper counts as finished once its seen_generation
    // matches, whether or not its deadline has been reached.
    return std::all_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper& s) { return s.seen_generation == generation_; });
  });
}

// The caller must hold mutex_. Only sleepers whose deadline is still ahead are counted, so one
// that is already due but has not yet left is excluded.
std::size_t FakeEnv::sleepers_locked() const {
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline > monotonic_; }));
}

std::size_t FakeEnv::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_locked();
}

// This lets a test wait until its threads are asleep before calling advance(). It returns false if
// fewer than `count` are asleep when kSleeperWaitLimit runs out.
bool FakeEnv::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, kSleeperWaitLimit, [&] { return sleepers_locked() >= count; });
}

void FakeEnv::use_real_clock() { real_clock_ = true; }

std::chrono::system_clock::time_point FakeEnv::wall_now() const {
  if (real_clock_) return real_.wall_now();
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeEnv::monotonic_now() const {
  if (real_clock_) return real_.monotonic_now();
  std::lock_guard lock(mutex_);
  return monotonic_;
}

// Returns true when the fake clock reaches the deadline, and false when a stop is requested,
// either before the call or while waiting. For example, at monotonic 5s a 2000ms sleep registers a
// deadline of 7s. advance(1s) wakes it, it marks the generation as seen and waits again, and a
// further advance(1s) reaches 7s so it leaves with true.
bool FakeEnv::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  if (real_clock_) return real_.sleep_for(duration, stop);
  if (stop.stop_requested()) return false;
  std::unique_lock lock(mutex_);
  const auto deadline = monotonic_ + duration;
  // A zero or negative duration returns true at once without registering a sleeper.
  if (monotonic_ >= deadline) return true;
  // The entry starts at the current generation, so an advance already in progress does not wait on
  // it. The iterator `me` is kept across other threads' inserts and erases, so the container must
  // keep it valid.
  auto me = sleepers_.insert(sleepers_.end(), Sleeper{deadline, generation_});
  sleepers_changed_.notify_all();
  // The predicate runs under the lock on each wake-up and marks the current generation as seen
  // before checking the deadline, which is what advance() is waiting for.
  const bool reached = clock_moved_.wait(lock, stop, [&] {
    me->seen_generation = generation_;
    sleepers_changed_.notify_all();
    return monotonic_ >= deadline;
  });
  // The entry is removed in the same hold of the lock as the last check, and the notify lets
  // wait_for_sleepers and advance() re-count.
  sleepers_.erase(me);
  sleepers_changed_.notify_all();
  return reached;
}

// ---- Failure injection ------------------------------------------------------

void FakeEnv::add_rule(Operation operation, PathPredicate which, std::string error) {
  std::lock_guard lock(mutex_);
  // Rules are kept in the order they were added, and an earlier matching rule takes precedence
  // over a later one.
  rules_.push_back(FailureRule{operation, std::move(which), std::move(error)});
}

void FakeEnv::fail_writes_to(PathPredicate which, std::string error) {
  add_rule(Operation::kWrite, std::move(which), std::move(error));
}
void FakeEnv::fail_writes_to(const fs::path& path, std::string error) {
  // The path overloads match one path after normalisation, through same_path, and the predicate
  // overloads match whatever the predicate accepts.
  add_rule(Operation::kWrite, same_path(path), std::move(error));
}
void FakeEnv::fail_renames_to(PathPredicate which, std::string error) {
  add_rule(Operation::kRename, std::move(which), std::move(error));
}
void FakeEnv::fail_renames_to(const fs::path& path, std::string error) {
  add_rule(Operation::kRename, same_path(path), std::move(error));
}
void FakeEnv::fail_reads_of(PathPredicate which, std::string error) {
  add_rule(Operation::kRead, std::move(which), std::move(error));
}
void FakeEnv::fail_reads_of(const fs::path& path, std::string error) {
  add_rule(Operation::kRead, same_path(path), std::move(error));
}

void FakeEnv::fail_locks_of(PathPredicate which, std::string error) {
  add_rule(Operation::kLock, std::move(which), std::move(error));
}
void FakeEnv::fail_locks_of(const fs::path& path, std::string error) {
  add_rule(Operation::kLock, same_path(path), std::move(error));
}
void FakeEnv::fail_removals_of(PathPredicate which, std::string error) {
  add_rule(Operation::kRemove, std::move(which), std::move(error));
}
void FakeEnv::fail_removals_of(const fs::path& path, std::string error) {
  add_rule(Operation::kRemove, same_path(path), std::move(error));
}

void FakeEnv::clear_failures() {
  std::lock_guard lock(mutex_);
  // Files that are already open check the rules on every call, so clearing also stops failures on
  // them from this point on.
  rules_.clear();
}

std::optional<std::string> FakeEnv::injected_failure(Operation operation, const fs::path& path) const {
  std::vector<FailureRule> rules;
  {
    std::lock_guard lock(mutex_);
    // Copying the list means a rule added or cleared while the predicates run does not affect this
    // lookup.
    rules = rules_;
  }
  // The predicates run unlocked: one may look at this Env itself.
  for (const auto& rule : rules) {
    // The first rule whose operation matches and whose predicate accepts the path decides, and
    // only its error is returned.
    if (rule.operation == operation && rule.which(path)) return rule.error;
  }
  return std::nullopt;
}

// ---- Files --------------------------------------------------------------------

Result<std::string> FakeEnv::read_file(const fs::path& path) {
  // The rule is checked before the real call, so an injected failure leaves the disk unchanged.
  if (auto error = injected_failure(Operation::kRead, path)) return fail(*error);
  return real_.read_file(path);
}

Status FakeEnv::write_file(const fs::path& path, std::string_view bytes) {
  if (auto error = injected_failure(Operation::kWrite, path)) return fail(*error);
  return real_.write_file(path, bytes);
}

Status FakeEnv::append_file(const fs::path& path, std::string_view bytes) {
  if (auto error = injected_failure(Operation::kWrite, path)) return fail(*error);
  return real_.append_file(path, bytes);
}

// Write rules are checked before rename rules, so a path with both reports kWrite. failed_step is
// written only when it is not null, and on success setting it is left to the real call.
Status FakeEnv::replace_file(const fs::path& path, std::string_view bytes, platform::ReplaceStep* failed_step) {
  // A real replacement that fails at its write or its rename leaves `path`
  // untouched and no temporary file behind: the same as not starting.
  auto failed_at = [failed_step](platform::ReplaceStep step) {
    if (failed_step != nullptr) *failed_step = step;
  };
  if (auto error = injected_failure(Operation::kWrite, path)) {
    failed_at(platform::ReplaceStep::kWrite);
    return fail(*error);
  }
  if (auto error = injected_failure(Operation::kRename, path)) {
    failed_at(platform::ReplaceStep::kRename);
    return fail(*error);
  }
  return real_.replace_file(path, bytes, failed_step);
}

Result<std::unique_ptr<WritableFile>> FakeEnv::open_for_writing(const fs::path& path, WriteMode mode, unsigned perms) {
  if (auto error = injected_failure(Operation::kWrite, path)) return fail(*error);
  auto file = real_.open_for_writing(path, mode, perms);
  if (!file) return fail(file.error());
  // The real file is wrapped, so its later appends and syncs keep consulting the rules under the
  // same path.
  return std::make_unique<CheckedWritableFile>(*this, path, std::move(*file));
}

Result<std::unique_ptr<ReadableFile>> FakeEnv::open_for_reading(const fs::path& path, bool follow_link) {
  if (auto error = injected_failure(Operation::kRead, path)) return fail(*error);
  auto file = real_.open_for_reading(path, follow_link);
  if (!file) return fail(file.error());
  return std::make_unique<CheckedReadableFile>(*this, path, std::move(*file));
}

// Information lookups, listings, folder creation, links, permissions, timestamps and free space
// are never subject to rules.
Result<FileInfo> FakeEnv::file_info(const fs::path& path) { return real_.file_info(path); }
Result<FileInfo> FakeEnv::target_info(const fs::path& path) { return real_.target_info(path); }
Result<std::vector<FolderEntry>> FakeEnv::list_folder(const fs::path& path) { return real_.list_folder(path); }
Result<std::vector<FolderEntryInfo>> FakeEnv::list_folder_info(const fs::path& path) {
  return real_.list_folder_info(path);
}
Status FakeEnv::create_folders(const fs::path& path) { return real_.create_folders(path); }
Status FakeEnv::create_folder(const fs::path& path) { return real_.create_folder(path); }
Result<fs::path> FakeEnv::create_private_folder(const fs::path& parent, std::string_view prefix) {
  return real_.create_private_folder(parent, prefix);
}
// Only the given path is checked against kRemove rules, so remove_tree is not checked for each
// entry beneath it.
Status FakeEnv::remove(const fs::path& path) {
  if (auto error = injected_failure(Operation::kRemove, path)) return fail(*error);
  return real_.remove(path);
}
Status FakeEnv::remove_tree(const fs::path& path) {
  if (auto error = injected_failure(Operation::kRemove, path)) return fail(*error);
  return real_.remove_tree(path);
}

Status FakeEnv::rename(const fs::path& from, const fs::path& to) {
  // Rename rules are matched against the destination only, never the source.
  if (auto error = injected_failure(Operation::kRename, to)) return fail(*error);
  return real_.rename(from, to);
}

Status FakeEnv::create_symlink(const fs::path& target, const fs::path& link) {
  return real_.create_symlink(target, link);
}
Status FakeEnv::create_hard_link(const fs::path& existing, const fs::path& link) {
  return real_.create_hard_link(existing, link);
}
Result<fs::path> FakeEnv::read_symlink(const fs::path& link) { return real_.read_symlink(link); }
Status FakeEnv::resize_file(const fs::path& path, std::uint64_t size) {
  // Resizing counts as a write for the rules.
  if (auto error = injected_failure(Operation::kWrite, path)) return fail(*error);
  return real_.resize_file(path, size);
}
Status FakeEnv::set_permissions(const fs::path& path, unsigned mode) { return real_.set_permissions(path, mode); }
Status FakeEnv::set_modified(const fs::path& path, std::chrono::system_clock::time_point when) {
  return real_.set_modified(path, when);
}
Result<std::uint64_t> FakeEnv::free_space(const fs::path& path) { return real_.free_space(path); }

platform::MachineFacts FakeEnv::machine_facts(const fs::path& near) {
  {
    std::lock_guard lock(mutex_);
    // Facts set by the test replace the real ones entirely, and set_machine_facts(nullopt) goes
    // back to the real ones.
    if (machine_facts_) return *machine_facts_;
  }
  return real_.machine_facts(near);
}

void FakeEnv::set_machine_facts(std::optional<platform::MachineFacts> facts) {
  std::lock_guard lock(mutex_);
  machine_facts_ = std::move(facts);
}
Result<std::unique_ptr<HeldLock>> FakeEnv::lock_file(const fs::path& lock_file, bool wait) {
  // A lock rule fails the attempt before any wait, whatever `wait` is.
  if (auto error = injected_failure(Operation::kLock, lock_file)) return fail(*error);
  return real_.lock_file(lock_file, wait);
}

// ---- Processes, opener, ports --------------------------------------------------

std::uint32_t FakeEnv::process_id() const { return real_.process_id(); }

// Processes, their inspection and killing, and ports always use the real platform.
Result<platform::ChildProcess> FakeEnv::spawn(const platform::SpawnRequest& request) { return real_.spawn(request); }

std::optional<platform::ProcessInfo> FakeEnv::inspect_process(std::uint32_t pid) { return real_.inspect_process(pid); }

bool FakeEnv::process_running(std::uint32_t pid) { return real_.process_running(pid); }

Result<bool> FakeEnv::kill_process_group_if(std::uint32_t pid,
                                            const std::function<bool(const platform::ProcessInfo&)>& accept) {
  return real_.kill_process_group_if(pid, accept);
}

Status FakeEnv::open_with_default_handler(const std::string& target) {
  {
    std::lock_guard lock(mutex_);
    // Unless the real opener is on, the target is only recorded for opened() and success is
    // returned.
    if (!real_opener_) {
      opened_.push_back(target);
      return ok();
    }
  }
  // The real opener runs outside the lock and gets this fake's variables, not the process's own
  // environment.
  return platform::open_with_default_handler(target, variables());
}

platform::RevealStatus FakeEnv::reveal_in_folder(const fs::path& item) {
  {
    std::lock_guard lock(mutex_);
    if (!real_opener_) {
      revealed_.push_back(item);
      // A recorded reveal returns a default-constructed RevealStatus.
      return {};
    }
  }
  return platform::reveal_in_folder(item, variables());
}

std::vector<std::string> FakeEnv::opened() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so the caller can read it while other threads go on recording.
  return opened_;
}

std::vector<fs::path> FakeEnv::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

void FakeEnv::use_real_opener(bool real) {
  std::lock_guard lock(mutex_);
  real_opener_ = real;
}

bool FakeEnv::is_port_available(std::uint16_t port) { return real_.is_port_available(port); }
Result<std::uint16_t> FakeEnv::find_free_port() { return real_.find_free_port(); }

}  // namespace marrowby::testkit
