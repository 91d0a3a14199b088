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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// A module's stamp: a short text it carries for the program that loads it
// (which build it belongs to, say), read from its file before any of its code
// runs, so that the program can refuse a module whose code it must not run.
// Declared once in one of the module's sources, at namespace scope:
//   MARROWBY_MODULE_STAMP("0.2.9 6f1c0e5d2b7a9348");
// It is an ELF note (owner kModuleStampOwner, type kModuleStampType) in the
// module's note segment, which stripping keeps.
inline constexpr char kModuleStampOwner[] = "Marrowby";
inline constexpr std::uint32_t kModuleStampType = 1;

template <std::size_t N>
struct ModuleStampNote {
  std::uint32_t owner_size = sizeof(kModuleStampOwner);
  std::uint32_t text_size = N;
  std::uint32_t type = kModuleStampType;
  char owner[(sizeof(kModuleStampOwner) + 3) / 4 * 4] = {};
  char text[(N + 3) / 4 * 4] = {};
  constexpr explicit ModuleStampNote(const char (&stamp)[N]) {
    for (std::size_t i = 0; i < sizeof(kModuleStampOwner); ++i) owner[i] = kModuleStampOwner[i];
    for (std::size_t i = 0; i < N; ++i) text[i] = stamp[i];
  }
};

#define MARROWBY_MODULE_STAMP(stamp)                                                              \
  [[gnu::used, gnu::section(".note.marrowby.stamp"),                                              \
    gnu::aligned(4)]] static constexpr const ::marrowby::platform::ModuleStampNote<sizeof(stamp)> \
  marrowby_module_stamp_note_(stamp)

// Decides from a module's stamp (none: the module carries none) whether it
// may be loaded; its error refuses the module.
using ModuleAdmission = std::function<Status(const std::optional<std::string>& stamp)>;

// One loaded shared object. Loading binds every symbol at once, so a module
// whose libraries are missing or incomplete fails here and not at some later
// call, and keeps the module's symbols to itself. A module is never unloaded:
// threads it started may run its code until the process ends. Copies name the
// same module; any thread may use it.
class LoadableModule {
 public:
  // Loads the shared object at `path`, which must be absolute (a bare name
  // would be searched for along the library path).
  //
  // The file is opened once, and what is checked and loaded is that open
  // file, whatever happens to the path meanwhile: first that nothing its
  // headers place in the file lies past its end (module_image.h: the loader
  // would map it, and the process would die at its first touch), then, when
  // `admit` is given, its stamp; only then does the loader map it. The file
  // stays open while the process runs, as the module stays loaded: the
  // loader, debuggers and sanitizers know the module by a name that reaches
  // the file through that descriptor (/proc/<pid>/fd/<n>), and the module's
  // own $ORIGIN is that folder, not the module's.
  //
  // Errors: "<path>: <the loader's reason>" ("<path>: libavcodec.so.59: cannot
  // open shared object file: No such file or directory" for a library the
  // module needs, "<path>: cannot open shared object file: No such file or
  // directory" for a module that is not there, "<path>: file too short" for a
  // file that is no object of this machine's kind), "<path> is damaged: <what
  // lies outside the file>" ("<path> is damaged: its LOAD segment (program
  // header 3: 3056 bytes at offset 108424) lies outside the file (65536
  // bytes)"), "<path> is not a regular file", "<path> is not an absolute
  // path", or the error of `admit`.
  static Result<LoadableModule> load(const std::filesystem::path& path, const ModuleAdmission& admit = {});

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
