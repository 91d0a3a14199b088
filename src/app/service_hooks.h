#pragma once
// Where the local services and the native player plug into the shell. Each
// is one function so that wiring a module in changes its body and nothing
// else: the assembly calls the registrations in its fixed order, and the
// shutdown paths (exit, window destroyed, the menu's "Restart Services") all
// stop the services through shutdown_services_in_slot.
#include "framework/app.h"
#include "framework/builder.h"

namespace marrowby::app {

// Registers the service-manager slot, empty (state 1 of the assembly).
// Nothing to register until the service manager is wired in.
void register_service_manager_slot(framework::Builder& builder);

// Builds the audio engine and registers its bridge with the engine's first
// status (state 4 of the assembly). Never fails: without audio output the
// engine has no output device. Nothing to register until the native player
// is wired in.
void register_audio_engine_bridge(framework::Builder& builder);

// Adds the self-update plugin (plugin 3 of the assembly), reading its
// endpoint and public key from the context. Nothing to add until the
// self-update facility exists; the page's update checks are then refused as
// unknown operations.
void add_self_update_plugin(framework::Builder& builder);

enum class SlotShutdown {
  stopped,   // a service manager was in the slot; its services were stopped
  empty,     // no service manager (services never started, or their start failed)
  poisoned,  // the slot's lock is poisoned; nothing was stopped
};

// Locks the service-manager slot and, when it holds a manager, runs its
// graceful shutdown while holding the lock. The manager stays in the slot.
SlotShutdown shutdown_services_in_slot(const framework::AppHandle& app);

}  // namespace marrowby::app
