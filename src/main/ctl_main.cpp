// The shell's commands from the command line, without a window (and without
// the window backend's libraries).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "platform/env.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Most commands make no request, and loading libcurl (with OpenSSL) is a
  // good part of what a short command costs: libcurl loads and sets itself
  // up at the first request. run_ctl ends every thread that may make a
  // request before it returns.
  marrowby::platform::ignore_broken_pipe();
  return marrowby::app::run_ctl(std::make_shared<marrowby::platform::PosixEnv>(),
                                std::vector<std::string>(argv, argv + argc), std::cin, std::cout, std::cerr);
}
