#pragma once
// Transitional: the payload path rule now lives in
// runtime_layout/payload_paths.h. These names forward there until their
// callers have moved.
#include "runtime_layout/payload_paths.h"

namespace marrowby::payload_updater {

using runtime_layout::kPathMayNotBeEmpty;
using runtime_layout::kPathMayNotContainDotDot;
using runtime_layout::kPathMustBeRelative;
using runtime_layout::relative_payload_path;
using runtime_layout::sanitize_relative_payload_path;

}  // namespace marrowby::payload_updater
