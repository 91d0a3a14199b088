/*
 * Turns the "updater" plugin object into Settings, keeping only the first endpoint and the pubkey
 * text; every refusal carries the same "read the updater settings" prefix.
 */
#include "shell_update/settings.h"

namespace marrowby::shell_update {

Result<Settings> settings_from_plugin(const OrderedJson& updater, std::string_view current_version) {
  auto bad = [](std::string_view why) { return fail(failed_to("read the updater settings", why)); };
  if (!updater.is_object()) return bad("the \"updater\" settings are not an object");
  auto endpoints = updater.find("endpoints");
  // Only the first element is checked and used; later endpoints are ignored, and a first element
  // that is not text counts as no endpoint.
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return bad("no endpoint is configured");
  auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string()) return bad("no public key is configured");
  return Settings{(*endpoints)[0].get<std::string>(), pubkey->get<std::string>(), std::string(current_version)};
}

}  // namespace marrowby::shell_update
