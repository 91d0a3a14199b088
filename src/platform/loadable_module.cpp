#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/module_image.h"

namespace marrowby::platform {

namespace fs = std::filesystem;

Result<fs::path> find_shipped_module(Env& env, std::string_view file_name) {
  auto exe = env.executable_path();
  if (!exe) return fail(exe.error());
  const fs::path dir = exe->parent_path();
  const fs::path beside = dir / file_name;
  const fs::path installed = dir.parent_path() / kShippedModuleFolder / file_name;
  for (const fs::path& candidate : {beside, installed}) {
    auto info = env.target_info(candidate);
    if (info && info->type == FileType::kFile) return candidate;
  }
  return fail(std::string(file_name) + " is neither beside the executable (" + dir.string() + ") nor in " +
              installed.parent_path().string());
}

namespace {

// dlerror() keeps one message per thread, but a message may be replaced by a
// call of another library on the same thread between the failing call and
// the read; the loader's own calls are kept together here.
std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}

// "<path>: <the loader's reason>". The loader names the object it failed on,
// which is the module itself (by the name it was opened by, `opened_as`) or a
// library the module needs.
std::string load_error_text(const fs::path& path, const std::string& opened_as) {
  const char* text = dlerror();
  std::string reason = text != nullptr ? text : "unknown error";
  if (opened_as != path.string()) {
    for (auto at = reason.find(opened_as); at != std::string::npos; at = reason.find(opened_as, at)) {
      // Not the start of another descriptor's name (/proc/<pid>/fd/7 in .../fd/71).
      const auto end = at + opened_as.size();
      if (end < reason.size() && std::isdigit(static_cast<unsigned char>(reason[end]))) {
        at = end;
        continue;
      }
      reason.replace(at, opened_as.size(), path.string());
      at += path.string().size();
    }
  }
  const std::string prefix = path.string() + ": ";
  return reason.starts_with(prefix) ? reason : prefix + reason;
}

// Reads exactly out.size() bytes at `offset`.
bool read_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The name by which the loader opens the file behind `fd` of this process.
// /proc/self would name the reader's own descriptor in a debugger or a
// symbolizer that reads the name, so the process is named by its number as
// this /proc counts it (which differs from getpid() in another process
// namespace).
Result<std::string> descriptor_path(int fd) {
  char pid[32];
  const ssize_t n = ::readlink("/proc/self", pid, sizeof pid - 1);
  if (n <= 0) return fail(std::string("cannot find /proc/self: ") + std::strerror(errno));
  return "/proc/" + std::string(pid, static_cast<std::size_t>(n)) + "/fd/" + std::to_string(fd);
}

// The modules loaded through LoadableModule::load, by the file they were
// loaded from (device, inode), with the descriptor kept open for each. The
// loader knows a module by the descriptor's name: a second descriptor of a
// file already loaded is not handed to it, since the loader would add the
// second name to the module and take a later, different file that gets the
// same descriptor number for that module.
std::map<std::pair<dev_t, ino_t>, void*>& loaded_modules() {
  static std::map<std::pair<dev_t, ino_t>, void*> modules;
  return modules;
}

}  // namespace

Result<LoadableModule> LoadableModule::load(const fs::path& path, const ModuleAdmission& admit) {
  if (!path.is_absolute()) return fail(path.string() + " is not an absolute path");
  std::lock_guard lock(loader_mutex());
  // O_NONBLOCK: a pipe put in the module's place must not block the opening.
  files::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(path.string() + ": cannot open shared object file: " + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(path.string() + ": cannot stat file: " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail(path.string() + " is not a regular file");

  const int fd = file.get();
  auto image =
      inspect_module_image(static_cast<std::uint64_t>(info.st_size),
                           [fd](std::uint64_t offset, std::span<char> out) { return read_at(fd, offset, out); });
  if (!image) return fail(path.string() + " is damaged: " + image.error());
  // A file of another kind goes to the loader unasked: it refuses it before
  // mapping any of it, with its own reason.
  if (image->native && admit) {
    auto admitted = admit(image->stamp);
    if (!admitted) return fail(admitted.error());
  }

  const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
  if (auto known = loaded_modules().find(id); known != loaded_modules().end()) {
    return LoadableModule(known->second, path);
  }
  auto opened_as = descriptor_path(fd);
  if (!opened_as) return fail(path.string() + ": " + opened_as.error());
  dlerror();
  // RTLD_NODELETE: even a stray dlclose elsewhere could not unload code that
  // running threads still execute.
  void* handle = dlopen(opened_as->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return fail(load_error_text(path, *opened_as));
  loaded_modules().emplace(id, handle);
  (void)file.release();
  return LoadableModule(handle, path);
}

Result<LoadableModule> LoadableModule::load_system(std::string_view name) {
  const std::string file(name);
  if (file.empty() || file.find('/') != std::string::npos) return fail(file + " is not the name of a system library");
  std::lock_guard lock(loader_mutex());
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return fail(load_error_text(file, file));
  return LoadableModule(handle, file);
}

Result<void*> LoadableModule::symbol(const char* name) const {
  std::lock_guard lock(loader_mutex());
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) return fail(path_.string() + " does not define " + name);
  return address;
}

}  // namespace marrowby::platform
