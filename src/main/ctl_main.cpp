// The shell's commands from the command line, without a window.
#include <iostream>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  marrowby::platform::ignore_broken_pipe();
  return marrowby::app::run_ctl(std::vector<std::string>(argv, argv + argc), std::cin, std::cout, std::cerr);
}
