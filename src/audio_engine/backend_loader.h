#pragma once
// How the player reaches the audio module (playback.h): found where the shell
// ships it (platform::find_shipped_module), loaded, and checked to belong to
// this build before anything in it runs.
#include <filesystem>

#include "audio_engine/playback.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::audio_engine {

// The back end of the audio module shipped with the running executable.
// Errors, each after "Failed to load the audio back end: ": where the module
// was looked for, the loader's reason (a missing library of FFmpeg or
// PortAudio names that library), or the checks of load_audio_backend_from.
Result<const AudioBackend*> load_audio_backend(platform::Env& env);

// The back end of the audio module at `path`, once its stamp (playback.h)
// says it belongs to this build. Errors: those of platform::LoadableModule::load
// (the loader's reason, "<path> is damaged: ..."), "<path> does not say which
// build it belongs to" (no stamp), "<path> belongs to version <v>, not <this
// build's version>", "<path> belongs to another build (<its identifier>), not
// <this build's identifier>", "<path> does not define
// marrowby_audio_module_v1", or "<path> provides no audio back end".
Result<const AudioBackend*> load_audio_backend_from(const std::filesystem::path& path);

}  // namespace marrowby::audio_engine
