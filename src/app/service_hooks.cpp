/*
 * Registers the service-manager slot and the audio engine's bridge as application state, and
 * reaches them again through app.state<T>(). The bridge is used to start the background opening;
 * the slot is used by the shared shutdown path. open_audio_with_the_web_ui wraps an already
 * registered get_web_url command.
 */
#include "app/service_hooks.h"

#include "service_manager/service_manager.h"

namespace marrowby::app {

void register_service_manager_slot(framework::Builder& builder) {
  builder.manage(std::make_shared<service_manager::ServiceManagerSlot>());
}

void register_audio_engine_bridge(framework::Builder& builder, audio_engine::PlaybackOpener open) {
  builder.manage(audio_engine::new_audio_engine_bridge_on_demand(builder.env(), std::move(open)));
}

void start_opening_audio(const framework::AppHandle& app) {
  app.state<audio_engine::AudioEngineBridgeState>()->start_opening();
}

void open_audio_with_the_web_ui(framework::CommandTable& table) {
  const framework::CommandFn* found = table.find("get_web_url");
  // Without a registered get_web_url the table is left as it is, so this must run after that
  // command is added.
  if (found == nullptr) return;
  table.add(
      "get_web_url",
      [get_web_url = *found](const framework::Args& args, const framework::AppHandle& app) {
        start_opening_audio(app);
        return get_web_url(args, app);
      },
      *table.access("get_web_url"));
}

SlotShutdown shutdown_services_in_slot(const framework::AppHandle& app) {
  auto slot = app.state<service_manager::ServiceManagerSlot>();
  auto guard = slot->lock();
  if (!guard) return SlotShutdown::poisoned;
  if (!guard->operator*().has_value()) return SlotShutdown::empty;
  // The manager stays in the slot, so a later call finds it again and returns stopped again.
  service_manager::shutdown_gracefully(*guard->operator*(), app);
  return SlotShutdown::stopped;
}

}  // namespace marrowby::app
