#pragma once
// The shell core's own page command (restart_app) and the assembly of the
// whole command table from the modules' registrations.
#include "framework/command.h"

namespace marrowby::app {

// restart_app: asks the framework to restart the application; the call never
// answers (the exit request runs the shutdown first).
void register_app_commands(framework::CommandTable& table);

// Every module's commands. A name no module registers is answered by the
// framework as "Command {} not found".
framework::CommandTable build_command_table();

}  // namespace marrowby::app
