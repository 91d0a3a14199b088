// The desktop shell: one window showing the start-up page.
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/desktop.h"
#include "http/http_client.h"
#include "platform/env.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  marrowby::http::initialise_http();
  marrowby::platform::ignore_broken_pipe();
  return marrowby::app::run_desktop(std::make_shared<marrowby::platform::PosixEnv>(),
                                    std::vector<std::string>(argv, argv + argc));
}
