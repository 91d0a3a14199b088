#pragma once
// The release document the shell-update endpoint answers:
//
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// `version` is a strict semantic version; `notes` and `pub_date` are texts,
// null or absent; `platforms` holds one entry per build, keyed as
// platform_key() names it, each with the archive's address and `signature`,
// the base64 of the whole minisign signature file. Unknown keys are skipped;
// a key repeated within one object is refused.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::shell_update {

// Every refusal of a release document begins with this; the page treats a
// check failing with it as "no update".
inline constexpr std::string_view kInvalidReleaseJson = "Could not fetch a valid release JSON from the remote";

struct Release {
  std::string version;
  std::string notes;                    // empty when absent or null
  std::optional<std::string> pub_date;  // as given
  std::string url;                      // of this platform's archive
  std::string signature;                // base64 of the .minisig file

  bool operator==(const Release&) const = default;
};

// Reads `body` for the platform `platform`. Errors: kInvalidReleaseJson, ": "
// and what is wrong ("not JSON: ...", "\"version\" is missing", "\"version\"
// 0.3 is not a semantic version", "no entry for linux-x86_64 in
// \"platforms\"", ...).
Result<Release> parse_release(std::string_view body, std::string_view platform);

}  // namespace marrowby::shell_update
