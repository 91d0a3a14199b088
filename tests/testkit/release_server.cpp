/*
 * Plays a shell-update endpoint on top of a PayloadServer: one release document per platform at
 * release_path(), plus the archive it points to. offer() serves the archive first and the document
 * last, and offer_no_update() answers 204 instead. Both clear every fault on the server, so
 * truncate_archive() and slow_archive() must be called after them.
 */
#include "testkit/release_server.h"

#include "platform/platform.h"

namespace marrowby::testkit {

std::string ReleaseServer::platform_key() {
  return std::string(platform::kPlatformName) + "-" + std::string(platform::kArchName);
}

// Until offer() is called, each request for the release path gets 204.
ReleaseServer::ReleaseServer() { offer_no_update(); }

std::string ReleaseServer::endpoint_template() const {
  // The client fills in the {{...}} placeholders; the path matches release_path() only when
  // target-arch equals platform_key().
  return server_.base_url() +
         "/shell-updates/{{target}}-{{arch}}.json?current_version={{current_version}}&bundle_type={{bundle_type}}";
}

std::string ReleaseServer::release_path() const { return "/shell-updates/" + platform_key() + ".json"; }

std::string ReleaseServer::archive_path(std::string_view version) const {
  return "/releases/" + std::string(version) + "/marrowby-desktop-" + std::string(version) + "-" + platform_key() +
         ".tar.gz";
}

std::string ReleaseServer::archive_url(std::string_view version) const { return server_.url(archive_path(version)); }

void ReleaseServer::offer_no_update() {
  // remove() drops an earlier offer's body, and kAlways keeps the 204 for each request.
  server_.clear_faults();
  server_.remove(release_path());
  server_.add_fault(release_path(), Fault::answer(204), PayloadServer::kAlways);
}

void ReleaseServer::offer_body(std::string body) {
  // This drops the 204 fault, so the new body is served.
  server_.clear_faults();
  server_.put(release_path(), std::move(body));
}

nlohmann::ordered_json ReleaseServer::document(const Release& release) const {
  nlohmann::ordered_json doc;
  doc["version"] = release.version;
  doc["notes"] = release.notes;
  doc["pub_date"] = release.pub_date;
  // For version "1.2.0", url ends "/releases/1.2.0/marrowby-desktop-1.2.0-<platform key>.tar.gz",
  // and the raw signature bytes are Base64-encoded.
  doc["platforms"][platform_key()] = {{"url", archive_url(release.version)}, {"signature", base64(release.signature)}};
  return doc;
}

void ReleaseServer::offer(const Release& release) {
  if (release.archive_file) {
    // The file is read at each request, so it must stay on disk while offered.
    server_.put_file(archive_path(release.version), *release.archive_file);
  } else {
    server_.put(archive_path(release.version), release.archive_bytes);
  }
  offer_body(document(release).dump(2));
}

void ReleaseServer::truncate_archive(std::string_view version, std::uint64_t bytes) {
  server_.add_fault(archive_path(version), Fault::cut_after(bytes), PayloadServer::kAlways);
}

void ReleaseServer::slow_archive(std::string_view version, std::uint64_t piece_bytes, std::chrono::milliseconds pause) {
  server_.add_fault(archive_path(version), Fault::slow_body(piece_bytes, pause), PayloadServer::kAlways);
}

}  // namespace marrowby::testkit
