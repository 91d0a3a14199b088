#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer.
//
// It binds an ephemeral loopback port when constructed, records every request
// it reads (method, target, path, query, headers, body) and answers each from
// the handler the test gives. One request is served per connection and the
// connection is closed afterwards ("Connection: close"). A response can be
// delayed, cut off part-way through its body, or replaced by closing the
// connection without answering, so clients' time-outs and resume logic can be
// exercised. Stopping (or destroying) the server wakes every delay at once;
// it still waits for handlers that are running, so a handler must return.
// Handlers run on the connection's own thread, several at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace marrowby::testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: "/api/1/envelope/?x=1"
  std::string path;     // target up to '?'
  std::string query;    // after '?', without it; empty when absent
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in arrival order, names as sent
  std::string body;     // de-chunked when sent chunked

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::string reason;  // empty: a standard phrase for the status
  HeaderList headers;  // Content-Length is added unless given here
  std::string body;

  // Waits this long after reading the request before answering anything.
  std::chrono::milliseconds delay{0};
  // Closes the connection without writing a byte (after `delay`).
  bool close_without_response = false;
  // Writes the status line, the headers (with the full Content-Length) and only
  // this many body bytes, waits `stall` and then closes the connection.
  std::optional<std::size_t> cut_body_after;
  std::chrono::milliseconds stall{0};

  static TestResponse text(int status, std::string body, std::string content_type = "text/plain");
  static TestResponse json(int status, std::string body);
};

using Handler = std::function<TestResponse(const RecordedRequest&)>;

class HttpTestServer {
 public:
  // Starts listening at once; throws std::runtime_error when it cannot bind.
  // Without a handler every request is answered 200 with an empty body.
  explicit HttpTestServer(Handler handler = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() + path; path should start with '/'.
  std::string url(std::string_view path) const;

  void set_handler(Handler handler);

  // A copy of every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have been recorded or `timeout`
  // passes; answers whether the count was reached.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // Stops accepting, wakes delayed answers and joins every connection thread.
  // Safe to call twice.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(int fd);
  bool wait_or_stopped(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace marrowby::testkit
