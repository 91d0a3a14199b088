#include "app/service_hooks.h"

namespace marrowby::app {

void register_service_manager_slot(framework::Builder&) {}

void register_audio_engine_bridge(framework::Builder&) {}

void add_self_update_plugin(framework::Builder&) {}

SlotShutdown shutdown_services_in_slot(const framework::AppHandle&) { return SlotShutdown::empty; }

}  // namespace marrowby::app
