#pragma once
// Where the local services and the native player plug into the shell. Each
// is one function so that wiring a module in changes its body and nothing
// else: the assembly calls the registrations in its fixed order, and the
// shutdown paths (exit, window destroyed, the menu's "Restart Services") all
// stop the services through shutdown_services_in_slot.
#include "audio_engine/bridge.h"
#include "framework/app.h"
#include "framework/builder.h"

namespace marrowby::app {

// Registers the service-manager slot, empty (state 1 of the assembly).
// Nothing to register until the service manager is wired in.
void register_service_manager_slot(framework::Builder& builder);

// Registers the audio engine's bridge (state 4 of the assembly) at once, with
// the idle status as its first cached status, and opens the audio output in
// the background: the window does not wait for the device. Audio commands
// that arrive before the output is open wait for it; audio_get_status
// answers at once. The engine, its log and the choice of output go through
// the builder's door (builder.env()). Never fails: without audio output the
// engine has no output device.
void register_audio_engine_bridge(framework::Builder& builder);
// The same with the output that `open_output` gives (tests).
void register_audio_engine_bridge(framework::Builder& builder, audio_engine::AudioOutputOpener open_output);

enum class SlotShutdown {
  stopped,   // a service manager was in the slot; its services were stopped
  empty,     // no service manager (services never started, or their start failed)
  poisoned,  // the slot's lock is poisoned; nothing was stopped
};

// Locks the service-manager slot and, when it holds a manager, runs its
// graceful shutdown while holding the lock. The manager stays in the slot.
SlotShutdown shutdown_services_in_slot(const framework::AppHandle& app);

}  // namespace marrowby::app
