#pragma once
// Runs one function on a new, named thread with a chosen stack size and
// waits for it: for work that needs a bigger stack than the caller's.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace marrowby::framework {

enum class ThreadFailure {
  not_started,  // the thread could not be created
  failed,       // the function ended by an exception
};

struct ThreadOutcome {
  std::optional<ThreadFailure> failure;
  std::string detail;  // the exception's text, or the OS error
};

// Runs `body` on a thread named `name` (cut to 15 bytes) with `stack_bytes`
// of stack and joins it.
ThreadOutcome run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace marrowby::framework
