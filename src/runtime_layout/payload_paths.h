#pragma once
// The relative-path rule for every path that a payload manifest or a package
// archive names: nothing it admits can lead outside the folder it is joined to.
// Pure: no disk access.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::runtime_layout {

inline constexpr std::string_view kPathMustBeRelative = "Payload path must be relative";
inline constexpr std::string_view kPathMayNotContainDotDot = "Payload path may not contain '..'";
inline constexpr std::string_view kPathMayNotBeEmpty = "Payload path may not be empty";
inline constexpr std::string_view kPathMayNotContainNul = "Payload path may not contain a NUL character";

// Splits `path` by Windows rules (both '/' and '\' separate; repeated
// separators collapse) and answers the relative path of its components joined
// with '/'. "." components are dropped. Refused, with the message alone:
//  - a leading separator or a leading drive ("C:"): kPathMustBeRelative;
//  - a ".." component: kPathMayNotContainDotDot;
//  - a NUL character anywhere (the file system would cut the name there):
//    kPathMayNotContainNul;
//  - nothing left: kPathMayNotBeEmpty.
Result<std::filesystem::path> relative_payload_path(std::string_view path);

// relative_payload_path with the manifest's form of the error: the message, ": "
// and `path` as written (a NUL shown as "\u0000"), except kPathMayNotBeEmpty,
// which stands alone.
Result<std::filesystem::path> sanitize_relative_payload_path(std::string_view path);

}  // namespace marrowby::runtime_layout
