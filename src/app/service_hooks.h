#pragma once
// Where the local services and the native player plug into the shell. Each
// is one function so that wiring a module in changes its body and nothing
// else: the assembly calls the registrations in its fixed order, and the
// shutdown paths (exit, window destroyed, the menu's "Restart Services") all
// stop the services through shutdown_services_in_slot.
#include "audio_engine/bridge.h"
#include "framework/app.h"
#include "framework/builder.h"
#include "framework/command.h"

namespace marrowby::app {

// Registers the service-manager slot, empty (state 1 of the assembly).
// Nothing to register until the service manager is wired in.
void register_service_manager_slot(framework::Builder& builder);

// Registers the audio engine's bridge (state 4 of the assembly) at once, with
// the idle status as its first cached status, and without loading anything:
// the audio module and its libraries load, and the audio output opens, in
// the background once start_opening_audio asks for it or a mutating audio
// command needs it (which then waits; audio_get_status answers at once). The
// engine, its log and the choice of output go through the builder's door
// (builder.env()); `open` makes the engine's manager instead of the shipped
// audio module (tests). Never fails: without the module or an audio output
// the engine has no manager.
void register_audio_engine_bridge(framework::Builder& builder, audio_engine::PlaybackOpener open = {});

// Starts loading the audio module and opening the output in the background,
// unless that has started already. Returns at once.
void start_opening_audio(const framework::AppHandle& app);

// Makes `table`'s get_web_url start opening the audio (start_opening_audio)
// before it answers. The framed web UI is the only caller of the audio
// commands, and the page asks for its address just before framing it: the
// module then loads while the web UI loads, after the start-up page and its
// services, and the web UI's first audio command finds the output open.
void open_audio_with_the_web_ui(framework::CommandTable& table);

enum class SlotShutdown {
  stopped,   // a service manager was in the slot; its services were stopped
  empty,     // no service manager (services never started, or their start failed)
  poisoned,  // the slot's lock is poisoned; nothing was stopped
};

// Locks the service-manager slot and, when it holds a manager, runs its
// graceful shutdown while holding the lock. The manager stays in the slot.
SlotShutdown shutdown_services_in_slot(const framework::AppHandle& app);

}  // namespace marrowby::app
