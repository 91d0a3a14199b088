// The shell's commands from the command line, without a window (and without
// the window backend's libraries).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "http/http_client.h"
#include "platform/env.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  marrowby::http::initialise_http();
  marrowby::platform::ignore_broken_pipe();
  return marrowby::app::run_ctl(std::make_shared<marrowby::platform::PosixEnv>(),
                                std::vector<std::string>(argv, argv + argc), std::cin, std::cout, std::cerr);
}
