#include "platform/loadable_module.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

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
// which is the module itself or a library the module needs.
std::string load_error_text(const fs::path& path) {
  const char* text = dlerror();
  std::string reason = text != nullptr ? text : "unknown error";
  const std::string prefix = path.string() + ": ";
  return reason.starts_with(prefix) ? reason : prefix + reason;
}

}  // namespace

Result<LoadableModule> LoadableModule::load(const fs::path& path) {
  if (!path.is_absolute()) return fail(path.string() + " is not an absolute path");
  std::lock_guard lock(loader_mutex());
  dlerror();
  // RTLD_NODELETE: even a stray dlclose elsewhere could not unload code that
  // running threads still execute.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return fail(load_error_text(path));
  return LoadableModule(handle, path);
}

Result<LoadableModule> LoadableModule::load_system(std::string_view name) {
  const std::string file(name);
  if (file.empty() || file.find('/') != std::string::npos) return fail(file + " is not the name of a system library");
  std::lock_guard lock(loader_mutex());
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return fail(load_error_text(file));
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
