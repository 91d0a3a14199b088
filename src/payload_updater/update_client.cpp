/*
 * Builds every updater request from one per-client time-out: build_runtime_update_client rejects a
 * non-positive time-out and initialises the http module before handing out a client, and get
 * stamps each GET with the connect and total time-outs, the redirect limit and the address rule.
 */
#include "payload_updater/update_client.h"

#include <algorithm>

namespace marrowby::payload_updater {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr long kMaxRedirects = 5;

}  // namespace

RuntimeUpdateClient::RuntimeUpdateClient(std::chrono::seconds timeout) : timeout_(timeout) {}

std::chrono::milliseconds RuntimeUpdateClient::connect_timeout() const {
  // The connect time-out never exceeds the whole time-out: a 5-second client gets 5000 ms, a
  // 30-second client 10000 ms.
  return std::min<std::chrono::milliseconds>(kConnectTimeout, timeout_);
}

http::Request RuntimeUpdateClient::get(std::string url) const {
  http::Request request = http::Request::get(std::move(url));
  request.timeouts(connect_timeout(), timeout_);
  request.follow_redirects = true;
  request.max_redirects = kMaxRedirects;
  request.address_rule = http::AddressRule::kHttpsOrLoopbackHttp;
  return request;
}

Result<RuntimeUpdateClient> build_runtime_update_client(std::chrono::seconds timeout) {
  if (timeout.count() <= 0) {
    return fail("Failed to build runtime update client: the time-out must be at least one second");
  }
  http::initialise_http();
  return RuntimeUpdateClient(timeout);
}

}  // namespace marrowby::payload_updater
