#pragma once
// Handing work to the GTK main loop (internal to the window backend).
//
// `post_to_ui` queues a function for the main loop, in order; `call_on_ui`
// runs one there and waits for its result (directly when already on the UI
// thread). Once the loop has ended, waiting calls fail instead of hanging.
#include <functional>

#include "support/json.h"
#include "support/result.h"

namespace marrowby::framework::gtk {

void mark_ui_thread();
bool on_ui_thread();
void set_ui_loop_running(bool running);
bool ui_loop_running();

void post_to_ui(std::function<void()> fn);
Result<OrderedJson> call_on_ui(std::function<Result<OrderedJson>()> fn);

}  // namespace marrowby::framework::gtk
