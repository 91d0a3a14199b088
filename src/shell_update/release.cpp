/*
 * Reads an update server's release document into a Release for one platform. Each check fails with
 * an error that begins with kInvalidReleaseJson, and the first failing field ends the parse. Only
 * the entry for the requested platform is read; other entries under "platforms" are not examined.
 */
#include "shell_update/release.h"

#include "support/json.h"
#include "support/semver.h"

namespace marrowby::shell_update {
namespace {

std::unexpected<std::string> invalid(std::string_view why) {
  // Every message is the common prefix, then ": ", then the reason.
  std::string text(kInvalidReleaseJson);
  text += ": ";
  text += why;
  return fail(std::move(text));
}

// A required text: present, a string and not blank.
Result<std::string> required_text(const Json& object, const std::string& key, std::string_view where) {
  // Missing and null both read as missing. where names the map for errors inside a platform entry,
  // as in "url" of linux-x86_64 is missing.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return invalid("\"" + key + "\"" + std::string(where) + " is missing");
  if (!it->is_string())
    return invalid("\"" + key + "\"" + std::string(where) + " is " + json_type_description(*it) + ", not a text");
  std::string value = it->get<std::string>();
  // Only a value made of whitespace counts as empty. A value with text is returned untrimmed.
  if (value.find_first_not_of(" \t\r\n") == std::string::npos)
    return invalid("\"" + key + "\"" + std::string(where) + " is empty");
  return value;
}

// An optional text: absent and null give nothing.
Result<std::optional<std::string>> optional_text(const Json& object, const std::string& key) {
  auto it = object.find(key);
  // Absent and null both give no value, not an error; only a non-string value fails.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid("\"" + key + "\" is " + json_type_description(*it) + ", not a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Release> parse_release(std::string_view body, std::string_view platform) {
  auto doc = parse_strict_json(body);
  if (!doc) return invalid("not JSON: " + doc.error());
  if (!doc->is_object()) return invalid("the document is " + json_type_description(*doc) + ", not an object");

  Release release;
  auto version = required_text(*doc, "version", "");
  if (!version) return std::unexpected(version.error());
  // The version must parse as a semantic version, but the text as written is what gets stored.
  if (!parse_semver(*version)) return invalid("\"version\" " + *version + " is not a semantic version");
  release.version = *version;

  auto notes = optional_text(*doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  // Missing notes become an empty string, while a missing pub_date stays an empty optional.
  release.notes = notes->value_or("");
  auto date = optional_text(*doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  release.pub_date = *date;

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || platforms->is_null()) return invalid("\"platforms\" is missing");
  if (!platforms->is_object()) return invalid("\"platforms\" is " + json_type_description(*platforms) + ", not a map");
  auto entry = platforms->find(std::string(platform));
  // The platform key is looked up exactly as given, for example the value that platform_key()
  // returns.
  if (entry == platforms->end()) return invalid("no entry for " + std::string(platform) + " in \"platforms\"");
  if (!entry->is_object())
    return invalid("the entry for " + std::string(platform) + " is " + json_type_description(*entry) + ", not a map");
  const std::string where = " of " + std::string(platform);
  auto url = required_text(*entry, "url", where);
  if (!url) return std::unexpected(url.error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  release.url = *url;
  release.signature = *signature;
  return release;
}

}  // namespace marrowby::shell_update
