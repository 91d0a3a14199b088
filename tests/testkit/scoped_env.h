#pragma once
// Sets or unsets an environment variable for the lifetime of the object and
// restores the previous value (or its absence) afterwards.
#include <optional>
#include <string>

namespace marrowby::testkit {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace marrowby::testkit
