#pragma once
// A stand-in for the shell-update endpoint and the release downloads, on
// 127.0.0.1, for the self-update facility's tests.
//
// It answers the endpoint template's address for this platform with a
// release document, and serves the release archives that document names.
// What it offers is set by the test: no update (HTTP 204), any body (a bad
// release document), or a release of a given version whose archive is signed
// by a given signature text. The archive can be truncated or sent slowly
// through the faults of the payload server it is built on (server()).
//
// The release document:
//   {"version": "0.3.0", "notes": "...", "pub_date": "2025-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "http://127.0.0.1:P/releases/...",
//                                   "signature": "<Base64 of the .minisig file>"}}}
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testkit/payload_server.h"

namespace marrowby::testkit {

struct Release {
  std::string version;
  std::string notes = "Bug fixes and improvements.";
  std::string pub_date = "2025-01-01T00:00:00Z";
  // The archive's content: served from memory, or from a file on disk when
  // `archive_file` is set (which must stay while it is served).
  std::string archive_bytes;
  std::optional<std::filesystem::path> archive_file;
  // The .minisig text; Base64 of it goes into the document.
  std::string signature;
};

class ReleaseServer {
 public:
  // The platform key of the document and the endpoint path on this machine:
  // "<target>-<arch>", e.g. "linux-x86_64".
  static std::string platform_key();

  // Starts listening at once, offering no update; throws std::runtime_error
  // when it cannot bind.
  ReleaseServer();

  // The updater's endpoint setting for this server:
  //   http://127.0.0.1:P/shell-updates/{{target}}-{{arch}}.json
  //     ?current_version={{current_version}}&bundle_type={{bundle_type}}
  std::string endpoint_template() const;
  // The path that template resolves to on this machine.
  std::string release_path() const;
  // The path and the address a release's archive is served at.
  std::string archive_path(std::string_view version) const;
  std::string archive_url(std::string_view version) const;

  // Each of the three offers replaces the one before and clears every fault
  // set before it.
  // Answers the endpoint with 204 and no body.
  void offer_no_update();
  // Answers the endpoint with `body` (200), whatever it holds.
  void offer_body(std::string body);
  // Serves the release's archive and answers the endpoint with its document.
  void offer(const Release& release);
  // The document offer() serves for `release`.
  nlohmann::ordered_json document(const Release& release) const;

  // Faults on the archive's answers (see PayloadServer::add_fault).
  void truncate_archive(std::string_view version, std::uint64_t bytes);
  void slow_archive(std::string_view version, std::uint64_t piece_bytes, std::chrono::milliseconds pause);

  // Requests, further faults, stopping.
  PayloadServer& server() { return server_; }

 private:
  PayloadServer server_;
};

}  // namespace marrowby::testkit
