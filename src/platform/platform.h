#pragma once
// Facts about the platform this build runs on, kept in one place so that a
// port changes them here and nowhere else.
#include <cstdint>
#include <string_view>

namespace marrowby::platform {

// The platform word used in runtime metadata, tags and manifest paths.
inline constexpr std::string_view kPlatformName = "linux";

// The processor architecture this binary was built for.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "unknown";
#endif

// The interpreter inside a Python virtual environment, relative to the
// environment's folder.
inline constexpr std::string_view kVenvPythonRelative = "bin/python";

// Makes a write to a closed pipe (a standard stream whose reader went away)
// fail with an error instead of ending the process.
void ignore_broken_pipe();

// The id of the running process.
std::uint32_t current_process_id();

}  // namespace marrowby::platform
