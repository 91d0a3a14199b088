#pragma once
// marrowby-desktop: the assembled application in its window.
#include <memory>
#include <string>
#include <vector>

namespace marrowby::platform {
class Env;
}

namespace marrowby::app {

// Assembles the application over `env` with the window backend's dialogs,
// creates the context on its own thread and runs the window's event loop;
// answers the exit code. `--automation` allows WebDriver automation. The web
// view keeps its data (local storage) and caches under the user's cache
// folder, in a folder named as the application identifier.
int run_desktop(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments);

}  // namespace marrowby::app
