#pragma once
// The shell's self-update settings as the compiled application context holds
// them under the plugin key "updater": {"endpoints": [template], "pubkey":
// base64 of a minisign public-key file}, with the running shell's version.
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace marrowby::shell_update {

struct Settings {
  std::string endpoint_template;  // the first of "endpoints"
  std::string pubkey;             // base64 of the two-line minisign public-key file
  std::string current_version;    // the running shell's semantic version
};

// Reads the "updater" object. Errors: "Failed to read the updater settings:
// {why}" when it is not an object, has no endpoint text or no "pubkey" text.
Result<Settings> settings_from_plugin(const OrderedJson& updater, std::string_view current_version);

}  // namespace marrowby::shell_update
