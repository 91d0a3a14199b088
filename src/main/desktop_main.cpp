// The desktop shell: one window showing the start-up page.
#include <string>
#include <vector>

#include "app/assembly.h"

int main(int argc, char** argv) {
  return marrowby::app::run_desktop(std::vector<std::string>(argv, argv + argc));
}
