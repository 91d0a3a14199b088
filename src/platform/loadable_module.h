#pragma once
// Code the shell ships beside itself and loads only when something needs it,
// so that neither the code nor the libraries it links cost anything when the
// shell starts without using it.
//
// Where a shipped module lies (find_shipped_module), for the running
// executable <dir>/<executable>:
//   <dir>/<file name>                          a build tree: beside the executable
//   <dir>/../lib/marrowby-desktop/<file name>  an installation or a release
//                                              archive: bin/ and lib/ side by side
// Nothing else is searched: no variable, no library path, no working folder
// can make the shell load other code in its place.
//
// Libraries of the system that the shell would otherwise link (libcurl,
// libarchive) are loaded the same way when first needed, found by the names
// below as the system's loader finds the libraries a program links.
#include <filesystem>
#include <string_view>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::platform {

// The folder of an installation that holds its modules, relative to the
// folder above bin/.
inline constexpr std::string_view kShippedModuleFolder = "lib/marrowby-desktop";

// The system's names of the libraries loaded when first needed.
inline constexpr std::string_view kHttpLibrary = "libcurl.so.4";
inline constexpr std::string_view kArchiveLibrary = "libarchive.so.13";

// The path of the shipped module `file_name`: the first of the places above
// that holds a regular file (looked at through `env`, links followed). Error:
// "<file name> is neither beside the executable (<dir>) nor in <lib folder>",
// or the error of finding the executable.
Result<std::filesystem::path> find_shipped_module(Env& env, std::string_view file_name);

// One loaded shared object. Loading binds every symbol at once, so a module
// whose libraries are missing or incomplete fails here and not at some later
// call, and keeps the module's symbols to itself. A module is never unloaded:
// threads it started may run its code until the process ends. Copies name the
// same module; any thread may use it.
class LoadableModule {
 public:
  // Loads the shared object at `path`, which must be absolute (a bare name
  // would be searched for along the library path). Errors: "<path>: <the
  // loader's reason>" ("<path>: libavcodec.so.59: cannot open shared object
  // file: No such file or directory" for a library the module needs), or
  // "<path> is not an absolute path".
  static Result<LoadableModule> load(const std::filesystem::path& path);

  // Loads the library of the system named `name` (kHttpLibrary, ...), found
  // where the system's loader finds the libraries a program links. Errors:
  // "<name>: <the loader's reason>", or "<name> is not the name of a system
  // library" for an empty name or one holding a "/" (a path, which would be
  // opened as it stands).
  static Result<LoadableModule> load_system(std::string_view name);

  // The address of the symbol `name` the module defines. Error: "<path> does
  // not define <name>".
  Result<void*> symbol(const char* name) const;

  // Sets `function` to the symbol `name`, a function of the type `function`
  // points to (declared by the library's own header). Errors as symbol().
  template <class FunctionPointer>
  Status bind(const char* name, FunctionPointer& function) const {
    auto address = symbol(name);
    if (!address) return fail(address.error());
    function = reinterpret_cast<FunctionPointer>(*address);
    return ok();
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  LoadableModule(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::filesystem::path path_;
};

}  // namespace marrowby::platform
