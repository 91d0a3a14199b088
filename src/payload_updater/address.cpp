#include "payload_updater/address.h"

#include <algorithm>

#include "support/text.h"

namespace marrowby::payload_updater {

std::string address_for_display(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
  }
  // The authority runs to the first '/', '?' or '#'; user information ends
  // at its last '@' (a password may itself hold one).
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (auto at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return to_utf8_lossy(out);
}

}  // namespace marrowby::payload_updater
