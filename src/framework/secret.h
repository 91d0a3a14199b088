#pragma once
// Per-launch secrets: random tokens that only code the framework injects
// knows, compared in constant time.
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::framework {

// 32 random bytes from the system's cryptographic generator, as 64 lower-case
// hex digits; an error text when the generator fails.
Result<std::string> new_launch_secret();

// Equality that takes the same time wherever the texts differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace marrowby::framework
