#pragma once
// The blocking HTTP client of the runtime updater: what every request for a
// manifest, a payload file or a package chunk is made with.
//
// Its rules, the same for every request it makes:
//  - the whole request (connecting, the answer and its body) must be over
//    within the client's time-out, and the connection must be up within the
//    connect time-out (10 seconds, or the whole time-out when shorter);
//  - only https addresses are fetched, and plain http only from a loopback
//    host (127.0.0.1, ::1, localhost: the test and development servers);
//    any other scheme (file, ftp, ...) is refused before anything is sent;
//  - redirects are followed (at most 5), and only to https addresses;
//  - TLS peers and host names are always verified.
// A client holds no connection or other state: copies are cheap and any
// thread may use one.
#include <chrono>
#include <cstdint>
#include <string>

#include "http/http_client.h"
#include "support/result.h"

namespace marrowby::payload_updater {

class RuntimeUpdateClient {
 public:
  explicit RuntimeUpdateClient(std::chrono::seconds timeout);

  std::chrono::seconds timeout() const { return timeout_; }
  std::chrono::milliseconds connect_timeout() const;

  // A GET of `url` under the rules above; callers add headers (Range) and
  // send it through the http module.
  http::Request get(std::string url) const;

 private:
  std::chrono::seconds timeout_;
};

// A client whose every request times out after `timeout` (the update check
// and the online repair use 30 seconds, the repair probe 5). Fails with
// "Failed to build runtime update client: {}" for a time-out that is not
// positive.
Result<RuntimeUpdateClient> build_runtime_update_client(std::chrono::seconds timeout);

}  // namespace marrowby::payload_updater
