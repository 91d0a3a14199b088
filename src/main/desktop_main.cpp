// The desktop shell: one window showing the start-up page.
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/desktop.h"
#include "platform/env.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // libcurl loads and sets itself up at the first request (a start makes
  // none before its window shows the page); run_desktop ends every thread
  // that may make a request before it returns.
  marrowby::platform::ignore_broken_pipe();
  return marrowby::app::run_desktop(std::make_shared<marrowby::platform::PosixEnv>(),
                                    std::vector<std::string>(argv, argv + argc));
}
