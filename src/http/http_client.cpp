/*
 * Wraps libcurl's easy interface for streaming HTTP requests. Stream_through checks the URL
 * against the request's address rule, sets the curl options and runs the transfer. On_header
 * collects header lines, and at the end of the final response's headers start_once hands status
 * and headers to the receiver once; on_body then passes the body pieces on. A callback returning
 * false sets Transfer::aborted and makes curl stop, which is reported as an abort carrying the
 * receiver's reason. Send, download_to_file and stream build on this to collect the body, write a
 * resumable file, or give plain Result errors.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "http/libcurl.h"
#include "http/transfer.h"

namespace marrowby::http {
namespace {

// These protocols apply under the looser address rule, to the first request and to redirects
// alike.
constexpr const char* kAllowedProtocols = "http,https";
// These hosts bypass any configured proxy, so loopback requests go straight to this machine.
constexpr const char* kLoopbackHosts = "localhost,127.0.0.1,::1";
// Only the body of a non-2xx answer is kept, up to 65,536 bytes.
constexpr std::size_t kErrorBodyCap = std::size_t{64} * 1024;

// This is an ASCII case-insensitive comparison, used for header names and "localhost".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Curl's header lines end in CRLF, so the trailing CR and LF are trimmed along with spaces and
  // tabs.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct CurlDeleter {
  const Libcurl* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct SlistDeleter {
  const Libcurl* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

// Holds the state shared by the header and body callbacks. It lives on stream_through's stack for
// the duration of the perform call.
struct Transfer {
  const Libcurl* lib = nullptr;
  const StreamCallbacks* callbacks = nullptr;
  CURL* curl = nullptr;
  bool follow_redirects = false;
  Headers headers;
  // Set by the first start_once so that the receiver's head callbacks run at most once.
  bool started = false;
  bool aborted = false;
  std::string abort_reason;
};

std::string http_version_text(const Libcurl& lib, CURL* c) {
  long version = 0;
  lib.easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    // An unknown version reads as HTTP/1.1 too.
    case CURL_HTTP_VERSION_1_1:
    default: return "HTTP/1.1";
  }
}

// Declared ahead because on_header calls it.
bool start_once(Transfer& t);

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Curl calls this once per header line, CRLF included. Returning anything other than the line's
// size makes curl stop the transfer with an error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each response (a 100 Continue or a redirect included) starts with its
  // status line; only the headers of the last one are kept.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return line.size();
  }
  std::string_view content = trim_ows(line);
  if (content.empty()) {
    // The end of one answer's headers. Interim answers (100 Continue) and
    // redirects that will be followed are not the final one.
    long status = 0;
    t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return line.size();
    // A followed redirect's headers are discarded when its successor's status line arrives. A
    // redirect without Location is not followed, so it counts as final.
    if (t->follow_redirects && is_redirect(status) && find_header(t->headers, "Location")) return line.size();
    // Returning 0 stops curl when the receiver refused the head.
    if (!start_once(*t)) return 0;
    return line.size();
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return line.size();
  t->headers.emplace_back(std::string(trim_ows(content.substr(0, colon))),
                          std::string(trim_ows(content.substr(colon + 1))));
  return line.size();
}

// On_head gets status, version and headers; on_start gets status and headers. A refusal by on_head
// skips on_start. Either refusal marks the transfer aborted.
bool start_once(Transfer& t) {
  if (t.started) return true;
  t.started = true;
  long status = 0;
  t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.callbacks->on_head) {
    ResponseHead head{status, http_version_text(*t.lib, t.curl), t.headers};
    if (!t.callbacks->on_head(head)) {
      t.aborted = true;
      return false;
    }
  }
  if (t.callbacks->on_start && !t.callbacks->on_start(status, t.headers)) {
    t.aborted = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Start_once returns at once when the end of the headers has already started the answer.
  if (!start_once(*t)) return 0;
  if (t->callbacks->on_data && !t->callbacks->on_data(std::string_view(data, n))) {
    t->aborted = true;
    return 0;
  }
  return n;
}

std::string curl_error_text(const Libcurl& lib, CURLcode code, const char* errbuf) {
  std::string text = lib.easy_strerror(code);
  // The detail is appended unless it is empty or repeats the generic text, giving "<generic>:
  // <detail>".
  if (errbuf[0] != '\0') {
    std::string detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != text) text += ": " + detail;
  }
  return text;
}

// The scheme and host of a URL, lower-cased scheme; nothing when curl
// cannot read it.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};
// All URL-handle memory and returned parts are freed on every path. A URL without a readable host
// keeps an empty host.
std::optional<SchemeAndHost> scheme_and_host(const Libcurl& lib, const std::string& url) {
  CURLU* u = lib.url();
  if (!u) return std::nullopt;
  std::optional<SchemeAndHost> out;
  if (lib.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (lib.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      SchemeAndHost sh;
      sh.scheme = scheme;
      for (char& ch : sh.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lib.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) sh.host = host;
      out = std::move(sh);
    }
    lib.free(scheme);
    lib.free(host);
  }
  lib.url_cleanup(u);
  return out;
}

// The IPv6 loopback is compared with its brackets, as it appears in the host text.
bool is_loopback_host(std::string_view h) { return h == "127.0.0.1" || iequals(h, "localhost") || h == "[::1]"; }

// Whether the request's rule lets it reach its URL; the refusal's text when
// not (it never repeats the URL).
std::optional<std::string> refusal_of(const Libcurl& lib, const Request& request, bool& plain_http) {
  // Plain_http is set only for an allowed http URL on a loopback host, so that the caller can
  // allow http for that first request.
  plain_http = false;
  // This rule skips the check, and curl's protocol list alone limits the scheme.
  if (request.address_rule == AddressRule::kHttpOrHttps) return std::nullopt;
  auto parts = scheme_and_host(lib, request.url);
  if (!parts) return std::string("the address cannot be read as a URL");
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http") {
    if (is_loopback_host(parts->host)) {
      plain_http = true;
      return std::nullopt;
    }
    return std::string("plain http is only fetched from this machine (a loopback host); the address must use https");
  }
  return "only https addresses are fetched, not " + parts->scheme;
}

std::string callback_abort_text(const StreamCallbacks& cb) {
  // An empty reason counts as none.
  if (cb.abort_reason && !cb.abort_reason->empty()) return *cb.abort_reason;
  return "aborted by the receiver";
}

}  // namespace

// Forces the library load. The result is dropped here; stream_checked asks again and reports a
// failure itself.
void initialise_http() { (void)libcurl(); }

// The first header with a case-insensitive match wins when a name repeats.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connect_timeout = connect;
  total_timeout = total;
  return *this;
}

Request& Request::range_from(std::uint64_t offset) {
  // An offset of 0 adds no header. Offset 1000 adds "Range: bytes=1000-".
  if (offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  return *this;
}

std::expected<Response, Failure> stream_checked(const Request& request, const StreamCallbacks& callbacks) {
  auto loaded = libcurl();
  if (!loaded) return std::unexpected(Failure{FailureKind::kOther, loaded.error()});
  return stream_through(**loaded, request, callbacks);
}

std::expected<Response, Failure> stream_through(const Libcurl& lib, const Request& request,
                                                const StreamCallbacks& callbacks) {
  auto failed = [](FailureKind kind, std::string text) { return std::unexpected(Failure{kind, std::move(text)}); };
  bool plain_http = false;
  if (auto refused = refusal_of(lib, request, plain_http)) return failed(FailureKind::kRefusedAddress, *refused);
  // The strict rule limits the protocols curl itself accepts, below, as well as the check above.
  const bool strict = request.address_rule == AddressRule::kHttpsOrLoopbackHttp;

  std::unique_ptr<CURL, CurlDeleter> handle(lib.easy_init(), CurlDeleter{&lib});
  if (!handle) return failed(FailureKind::kOther, "could not create an HTTP client");
  CURL* c = handle.get();

  // Zeroed so that an empty first byte means curl left no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.lib = &lib;
  transfer.callbacks = &callbacks;
  transfer.curl = c;
  transfer.follow_redirects = request.follow_redirects;

  // The first option libcurl refuses; the request is not sent then.
  std::optional<std::string> refused_option;
  // After the first refusal every later option is skipped, so the message names the first one. The
  // lambda is generic because options take longs, pointers and functions.
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (refused_option) return;
    if (CURLcode code = lib.easy_setopt(c, option, value); code != CURLE_OK) {
      refused_option = std::string("Failed to set the libcurl option ") + name + ": " + lib.easy_strerror(code);
    }
  };
#define MARROWBY_SET(option, value) set(option, #option, value)
  MARROWBY_SET(CURLOPT_ERRORBUFFER, errbuf);
  // Without signals, libcurl's timeouts also work from threads other than the main one.
  MARROWBY_SET(CURLOPT_NOSIGNAL, 1L);
  MARROWBY_SET(CURLOPT_URL, request.url.c_str());
  if (strict) {
    MARROWBY_SET(CURLOPT_PROTOCOLS_STR, plain_http ? "http,https" : "https");
    // Under the strict rule redirects may only lead to https, even from a loopback http start. A
    // refused redirect surfaces as CURLE_UNSUPPORTED_PROTOCOL.
    MARROWBY_SET(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    MARROWBY_SET(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    MARROWBY_SET(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  }
  // A proxy's CONNECT answer is not the server's answer.
  MARROWBY_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  MARROWBY_SET(CURLOPT_NOPROXY, kLoopbackHosts);
  MARROWBY_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 makes curl check that the certificate names the host; 1 would not.
  MARROWBY_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  MARROWBY_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  MARROWBY_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // Rounded up to whole seconds, so 1500 ms becomes 2 s. The transfer stops once it runs below 1
    // byte per second for that long.
    long seconds = static_cast<long>((request.stall_timeout.count() + 999) / 1000);
    MARROWBY_SET(CURLOPT_LOW_SPEED_LIMIT, 1L);
    MARROWBY_SET(CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (request.follow_redirects) {
    MARROWBY_SET(CURLOPT_FOLLOWLOCATION, 1L);
    MARROWBY_SET(CURLOPT_MAXREDIRS, request.max_redirects);
  }
  MARROWBY_SET(CURLOPT_HEADERFUNCTION, on_header);
  MARROWBY_SET(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  MARROWBY_SET(CURLOPT_WRITEFUNCTION, on_body);
  MARROWBY_SET(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  const std::string& m = request.method;
  // POST, PUT and PATCH send a body even when it is empty, so an empty POST goes out with a
  // zero-length body.
  bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    MARROWBY_SET(CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    MARROWBY_SET(CURLOPT_POST, 1L);
  } else if (m != "GET" || sends_body) {
    MARROWBY_SET(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (sends_body) {
    // Curl keeps this pointer without copying the data, so request.body must stay unchanged until
    // perform returns.
    MARROWBY_SET(CURLOPT_POSTFIELDS, request.body.data());
    MARROWBY_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    list = lib.slist_append(list, line.c_str());
  }
  // A body is sent at once rather than after a "100 Continue" round trip.
  if (sends_body) list = lib.slist_append(list, "Expect:");
  // The list must outlive perform. It is declared after the handle, so it is freed first.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list, SlistDeleter{&lib});
  if (list) MARROWBY_SET(CURLOPT_HTTPHEADER, list);
#undef MARROWBY_SET
  if (refused_option) return failed(FailureKind::kOther, *refused_option);

  CURLcode code = lib.easy_perform(c);
  // An abort is checked before curl's code because curl reports the callback's stop as its own
  // write error, while the receiver's reason says why.
  if (transfer.aborted) return failed(FailureKind::kAborted, callback_abort_text(callbacks));
  if (code == CURLE_OPERATION_TIMEDOUT) return failed(FailureKind::kTimeout, curl_error_text(lib, code, errbuf));
  // Under the strict rule this code comes from a redirect to a protocol other than https, since
  // the first URL was already checked.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && strict) {
    return failed(FailureKind::kRefusedAddress,
                  "redirects are followed only to https addresses: " + curl_error_text(lib, code, errbuf));
  }
  if (code != CURLE_OK) return failed(FailureKind::kOther, curl_error_text(lib, code, errbuf));
  // Defensive: the end of the headers has started the answer already.
  if (!start_once(transfer)) return failed(FailureKind::kAborted, callback_abort_text(callbacks));

  Response response;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.http_version = http_version_text(lib, c);
  // The effective URL is the last one requested, after any redirects.
  char* effective = nullptr;
  if (lib.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.effective_url = effective;
  // Only the last response's headers remain, because each status line cleared the earlier ones.
  response.headers = std::move(transfer.headers);
  return response;
}

Result<Response> stream(const Request& request, const StreamCallbacks& callbacks) {
  auto r = stream_checked(request, callbacks);
  // The failure kind is dropped, and only the text remains.
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

Result<Response> send(const Request& request) {
  std::string body;
  std::string reason;
  StreamCallbacks cb;
  cb.abort_reason = &reason;
  cb.on_data = [&](std::string_view piece) {
    // A cap of 0 means no limit. With a cap of 1000 and 900 bytes held, a 200-byte piece is
    // refused.
    if (request.max_body_bytes > 0 && body.size() + piece.size() > request.max_body_bytes) {
      reason = "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
      return false;
    }
    body.append(piece);
    return true;
  };
  auto r = stream(request, cb);
  // On failure the error already carries the size reason through abort_reason.
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

Result<DownloadOutcome> download_to_file(platform::Env& env, Request request, const std::filesystem::path& target,
                                         std::uint64_t resume_from) {
  // Opens the target only when a 2xx head arrives. The body of any other status is kept in
  // error_body, capped at kErrorBodyCap. A 206 answer to a resume appends behind the checked
  // offset. Any other 2xx, such as a 200 that ignores the range, truncates and rewrites the whole
  // file, with resumed left false.
  request.range_from(resume_from);
  DownloadOutcome outcome;
  std::unique_ptr<platform::WritableFile> out;
  std::string error_body;
  std::string reason;
  const std::string shown = target.string();

  StreamCallbacks cb;
  cb.abort_reason = &reason;
  cb.on_start = [&](long status, const Headers& headers) {
    if (status < 200 || status >= 300) return true;  // the body goes to error_body
    platform::WriteMode mode = platform::WriteMode::kTruncate;
    if (status == 206 && resume_from > 0) {
      // Appending behind the wrong offset would corrupt the file silently.
      auto range = find_header(headers, "Content-Range");
      std::string expected = "bytes " + std::to_string(resume_from) + "-";
      // A missing Content-Range is accepted. With resume_from 1000, "bytes 1000-4999/5000" passes
      // and "bytes 0-4999/5000" is refused.
      if (range && !range->starts_with(expected)) {
        reason =
            "the server answered the range " + *range + " instead of one starting at " + std::to_string(resume_from);
        return false;
      }
      auto info = env.file_info(target);
      if (!info) {
        reason = failed_to("read the size of " + shown, info.error());
        return false;
      }
      if (info->size < resume_from) {
        reason = "the partial file " + shown + " holds " + std::to_string(info->size) +
                 " bytes, fewer than the resume offset " + std::to_string(resume_from);
        return false;
      }
      // A longer partial file is cut back to the offset, so 1200 bytes with resume 1000 becomes
      // 1000 before appending.
      if (info->size > resume_from) {
        if (auto cut = env.resize_file(target, resume_from); !cut) {
          reason = failed_to("truncate " + shown, cut.error());
          return false;
        }
      }
      mode = platform::WriteMode::kAppend;
      outcome.resumed = true;
    }
    auto opened = env.open_for_writing(target, mode);
    if (!opened) {
      reason = failed_to("open " + shown, opened.error());
      return false;
    }
    out = std::move(*opened);
    return true;
  };
  cb.on_data = [&](std::string_view piece) {
    if (!out) {
      // Pieces past the cap are dropped, and the transfer goes on.
      if (error_body.size() < kErrorBodyCap) error_body.append(piece.substr(0, kErrorBodyCap - error_body.size()));
      return true;
    }
    if (auto written = out->append(piece); !written) {
      reason = failed_to("write " + shown, written.error());
      return false;
    }
    outcome.bytes_written += piece.size();
    return true;
  };

  auto r = stream(request, cb);
  Status closed = ok();
  // The file is closed even when the stream failed. A stream error is reported before a close
  // error.
  if (out) closed = out->close();
  if (!r) return fail(r.error());
  if (!closed) return fail(failed_to("write " + shown, closed.error()));
  outcome.response = std::move(*r);
  // The body holds error_body, which stays empty for a 2xx answer since those bytes went to the
  // file.
  outcome.response.body = std::move(error_body);
  return outcome;
}

// Any scheme counts. The answer is false when libcurl cannot be loaded or the URL cannot be read.
bool is_loopback_url(std::string_view url) {
  auto lib = libcurl();
  if (!lib) return false;
  auto parts = scheme_and_host(**lib, std::string(url));
  return parts && is_loopback_host(parts->host);
}

}  // namespace marrowby::http
