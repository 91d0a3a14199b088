#pragma once
// A web-view window as commands and handlers see it. Implemented by the
// window backend; every method may be called from any thread (the backend
// forwards the work to the UI thread and waits for it).
#include <string>

#include "support/result.h"

namespace marrowby::framework {

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Sets the web view's zoom factor (1.0 = 100 %).
  virtual Status set_zoom(double factor) = 0;
  // Navigates the web view to the root address of the embedded page.
  virtual Status navigate_home() = 0;
};

}  // namespace marrowby::framework
