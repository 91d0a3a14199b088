#pragma once
// The shell's version, the build setting MARROWBY_VERSION (top CMakeLists.txt).
// It is defined in an object of its own that CMake writes (build_version.cpp.in),
// so that a build of another version relinks the same objects with another
// definition instead of compiling everything that names the version again.
#include <string_view>

namespace marrowby {

extern const std::string_view kBuildVersion;

// This build's identifier (cmake/build_id.cmake): sixteen hexadecimal digits
// that differ between two builds of the same version from different trees or
// from different code, and that this tree's programs and audio module share.
// Defined in the library build_id, which only what compares it links.
extern const std::string_view kBuildId;

}  // namespace marrowby
