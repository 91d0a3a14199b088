#pragma once
// How an address of the payload server appears wherever the shell writes it
// down (error texts, the update state file, console lines, issue events):
// without user information and without query or fragment, which is where
// credentials and access tokens ride. Pure; any thread.
#include <string>
#include <string_view>

namespace marrowby::payload_updater {

// `url` without the "user:password@" of its authority and without anything
// from the first '?' or '#' on; everything else as written. A text without
// "://" is treated as an authority followed by a path. Invalid UTF-8 is
// replaced.
std::string address_for_display(std::string_view url);

}  // namespace marrowby::payload_updater
