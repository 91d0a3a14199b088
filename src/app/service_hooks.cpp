#include "app/service_hooks.h"

#include "service_manager/service_manager.h"

namespace marrowby::app {

void register_service_manager_slot(framework::Builder& builder) {
  builder.manage(std::make_shared<service_manager::ServiceManagerSlot>());
}

void register_audio_engine_bridge(framework::Builder& builder) {
  builder.manage(audio_engine::open_audio_engine_bridge_in_background(builder.env()));
}

void register_audio_engine_bridge(framework::Builder& builder, audio_engine::AudioOutputOpener open_output) {
  builder.manage(audio_engine::open_audio_engine_bridge_in_background(builder.env(), std::move(open_output)));
}

SlotShutdown shutdown_services_in_slot(const framework::AppHandle& app) {
  auto slot = app.state<service_manager::ServiceManagerSlot>();
  auto guard = slot->lock();
  if (!guard) return SlotShutdown::poisoned;
  if (!guard->operator*().has_value()) return SlotShutdown::empty;
  service_manager::shutdown_gracefully(*guard->operator*(), app);
  return SlotShutdown::stopped;
}

}  // namespace marrowby::app
