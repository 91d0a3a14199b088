/*
 * Finds the audio module shipped with the executable and loads it through
 * platform::LoadableModule, whose stamp check runs before anything in the module does. It then
 * reads the module's entry symbol, checks the version that entry reports, and hands out its back
 * end. load_audio_backend is the outer step: a failed lookup and a failed load take the same error
 * path and get the same "Failed to load the audio back end" prefix.
 */
#include "audio_engine/backend_loader.h"

#include <optional>
#include <string>

#include "platform/loadable_module.h"
#include "support/build_version.h"

namespace marrowby::audio_engine {

namespace {

// The stamp is "<build version> <build identifier>".
Status admit_module_of_this_build(const std::filesystem::path& path, const std::optional<std::string>& stamp) {
  if (!stamp) return fail(path.string() + " does not say which build it belongs to");
  // The stamp splits at its first space: "2.1 xyz" gives version "2.1" and build "xyz". A stamp
  // without a space is all version, and its build is empty.
  const std::size_t space = stamp->find(' ');
  const std::string version = stamp->substr(0, space);
  const std::string build = space == std::string::npos ? "" : stamp->substr(space + 1);
  if (version != kBuildVersion) {
    return fail(path.string() + " belongs to version " + version + ", not " + std::string(kBuildVersion));
  }
  if (build != kBuildId) {
    return fail(path.string() + " belongs to another build (" + build + "), not " + std::string(kBuildId));
  }
  return ok();
}

}  // namespace

Result<const AudioBackend*> load_audio_backend_from(const std::filesystem::path& path) {
  auto module = platform::LoadableModule::load(
      path, [&path](const std::optional<std::string>& stamp) { return admit_module_of_this_build(path, stamp); });
  if (!module) return fail(module.error());
  auto symbol = module->symbol(kAudioModuleEntryName);
  if (!symbol) return fail(symbol.error());
  const auto* entry = static_cast<const AudioModuleEntry*>(*symbol);
  // A null shell_version is compared as an empty string rather than dereferenced.
  const std::string version = entry->shell_version != nullptr ? entry->shell_version : "";
  if (version != kBuildVersion) {
    return fail(path.string() + " belongs to version " + version + ", not " + std::string(kBuildVersion));
  }
  if (entry->backend == nullptr) return fail(path.string() + " provides no audio back end");
  return entry->backend;
}

Result<const AudioBackend*> load_audio_backend(platform::Env& env) {
  auto path = platform::find_shipped_module(env, kAudioModuleFileName);
  // A failed lookup is wrapped in the same Result type, so one prefix covers both failures.
  auto backend = path ? load_audio_backend_from(*path) : Result<const AudioBackend*>(fail(path.error()));
  if (!backend) return fail(failed_to("load the audio back end", backend.error()));
  return backend;
}

}  // namespace marrowby::audio_engine
