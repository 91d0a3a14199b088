#pragma once
// The shell's blocking HTTP client (over libcurl).
//
// Every call performs one request on the calling thread and returns when the
// answer is complete, the time-out passes or the transfer fails. Any thread may
// call at any time; calls share nothing, so they may run concurrently.
//
// Fixed policy, the same for every caller:
// - TLS peer and host verification are always on (system CA store).
// - Only http and https URLs are fetched, also on redirects; a request can
//   narrow that to https (and plain http only to a loopback host) with its
//   AddressRule.
// - Loopback hosts (127.0.0.1, localhost, ::1) never go through a proxy; other
//   hosts use the proxy of the usual environment variables.
// - Nothing is retried and no cookies are kept.
// A libcurl that refuses any of these settings, or a time-out, fails the
// request before anything is sent: "Failed to set the libcurl option
// CURLOPT_<NAME>: <curl's text>"; one older than 7.85.0 is not loaded at all
// (libcurl.h).
//
// An answer with any HTTP status (404 and 500 included) is a Response; only
// a failure to get an answer at all is an error, whose text is libcurl's
// description, e.g. "Timeout was reached: Operation timed out after 3000
// milliseconds with 0 bytes received". Error texts never hold the URL, so a
// key or token in a URL cannot leak through them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which addresses a request may reach, its redirects included.
enum class AddressRule {
  kHttpOrHttps,  // http and https, anywhere
  // https anywhere; plain http only to a loopback host (127.0.0.1, ::1,
  // localhost), for test and development servers; redirects only to https.
  // Anything else fails before a byte is sent, with kRefusedAddress.
  kHttpsOrLoopbackHttp,
};

// The first value of header `name` (ASCII case-insensitive), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";  // "GET", "POST", "HEAD", "PUT", "DELETE", ...
  std::string url;
  Headers headers;   // sent as given, after curl's own Host/Accept
  std::string body;  // sent when non-empty, or always for POST and PUT

  // Both time-outs are always applied: the connection (DNS, TCP and TLS) must
  // be up within `connect_timeout`, and the whole exchange must be over
  // within `total_timeout`. A zero `total_timeout` means no overall limit,
  // which only streaming downloads should use (with `stall_timeout`).
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // When non-zero, the transfer is aborted if no byte arrives for this long.
  std::chrono::milliseconds stall_timeout{0};

  bool follow_redirects = false;
  long max_redirects = 5;
  AddressRule address_rule = AddressRule::kHttpOrHttps;
  // Buffered answers larger than this fail with "response body exceeds {n}
  // bytes" (0: no limit). Streaming downloads ignore it.
  std::uint64_t max_body_bytes = 0;

  // Convenience builders.
  static Request get(std::string url);
  static Request post(std::string url, std::string body, std::string content_type);
  Request& header(std::string name, std::string value);
  Request& timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  // Adds "Range: bytes={offset}-" (when offset > 0).
  Request& range_from(std::uint64_t offset);
};

struct Response {
  long status = 0;
  Headers headers;   // of the final answer (after redirects), in arrival order
  std::string body;  // empty for HEAD and for streamed downloads
  std::string effective_url;
  std::string http_version;  // of the final answer: "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"

  bool success() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Loads and sets up libcurl for the whole process now (libcurl.h); later
// calls do nothing. Without it the first request does the same, on whichever
// thread makes it, so that a start that makes no request pays nothing for
// libcurl, OpenSSL and the libraries they need. A program must end every
// thread that may make a request before it exits: a set-up still under way
// must not meet the exit's clean-up. When libcurl cannot be loaded, every
// request fails with the loader's reason ("Failed to load libcurl: ...").
void initialise_http();

// One request with the whole answer buffered in memory.
Result<Response> send(const Request& request);

// The final answer's status line and headers.
struct ResponseHead {
  long status = 0;
  std::string http_version;  // as in Response
  Headers headers;
};

// Streaming: `on_head` and `on_start` see the final answer's status and
// headers once they are complete, before any body byte and also when the
// body is empty (return false to abort), `on_data` receives the body in
// pieces (return false to abort). A transfer that fails after the headers
// arrived has called on_head. An abort by a callback is the error "aborted
// by the receiver" unless the callback's own error text was stored in
// `abort_reason`.
struct StreamCallbacks {
  std::function<bool(const ResponseHead& head)> on_head;
  std::function<bool(long status, const Headers& headers)> on_start;
  std::function<bool(std::string_view piece)> on_data;
  std::string* abort_reason = nullptr;
};
Result<Response> stream(const Request& request, const StreamCallbacks& callbacks);

// What kind of failure ended a request, for callers that act on it.
enum class FailureKind {
  kTimeout,         // the connect or whole-request time-out passed
  kRefusedAddress,  // the address or a redirect broke the request's AddressRule
  kAborted,         // a callback aborted the transfer
  kOther,           // anything else (no connection, a damaged answer, ...)
};
struct Failure {
  FailureKind kind = FailureKind::kOther;
  std::string text;  // as stream() answers it
};
// stream() with the kind of its failure.
std::expected<Response, Failure> stream_checked(const Request& request, const StreamCallbacks& callbacks);

// Downloads into `target`, resuming when asked.
//
// With `resume_from` > 0 the request carries "Range: bytes={resume_from}-" and:
// - a 206 answer is appended to the file, which is first cut to exactly
//   `resume_from` bytes (it must already hold at least that many);
// - a 200 answer (the server ignored the range) replaces the file from its start.
// With `resume_from` == 0 the file is created or truncated on a 2xx answer.
// A non-2xx answer leaves the file untouched: its body (up to 64 KiB) is in
// the Response and the call still succeeds, so the caller sees the status.
// A transfer error leaves whatever arrived in the file (for a later resume).
// The file is reached through `env`: opened close-on-exec, never through a
// symbolic link, and only when it is a regular file.
struct DownloadOutcome {
  Response response;                // body empty unless the status was not 2xx
  bool resumed = false;             // true when bytes were appended behind resume_from
  std::uint64_t bytes_written = 0;  // body bytes written by this call
};
Result<DownloadOutcome> download_to_file(platform::Env& env, Request request, const std::filesystem::path& target,
                                         std::uint64_t resume_from = 0);

// Whether the URL's host is a loopback literal or "localhost" (used for the
// proxy bypass; exposed for callers that apply their own address rules).
bool is_loopback_url(std::string_view url);

}  // namespace marrowby::http
