// The shell's commands from the command line, without a window.
#include <iostream>
#include <string>
#include <vector>

#include "app/assembly.h"

int main(int argc, char** argv) {
  return marrowby::app::run_ctl(std::vector<std::string>(argv, argv + argc), std::cin, std::cout, std::cerr);
}
