/*
 * Runs a loopback HTTP server. The constructor binds an ephemeral port and starts an acceptor
 * thread, which gives each accepted connection its own thread running serve. serve parses one
 * request head and its chunked or Content-Length body, records the request under the mutex, calls
 * a copy of the handler and writes one response before the socket is closed. The mutex guards the
 * handler, the recorded requests, the connection list and the stopping flag, and changed_ wakes
 * both request waiters and delayed answers. stop shuts sockets down to unblock their threads, then
 * joins the acceptor first and the connection threads after it.
 */
#include "testkit/http_test_server.h"

#include "testkit/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace marrowby::testkit {
namespace {

using wire::iequals;
using wire::read_more;
using wire::reason_phrase;
using wire::send_all;
using wire::trim;

// Limits the bytes buffered while looking for the end of the head or of a line; past it the
// connection is dropped without an answer.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Ensures `buf` holds at least `want` bytes.
bool read_at_least(int fd, std::string& buf, std::size_t want) {
  while (buf.size() < want)
    if (!read_more(fd, buf)) return false;
  return true;
}

// Takes one CRLF-ended line off the front of buf, without the CRLF, reading more as needed.
bool read_line(int fd, std::string& buf, std::string& line) {
  std::size_t pos;
  while ((pos = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes || !read_more(fd, buf)) return false;
  }
  line = buf.substr(0, pos);
  buf.erase(0, pos + 2);
  return true;
}

bool read_chunked(int fd, std::string& buf, std::string& body) {
  for (;;) {
    std::string size_line;
    if (!read_line(fd, buf, size_line)) return false;
    std::size_t size = 0;
    try {
      // Chunk sizes are hex and any extension after ';' is ignored, so "1a;x=y" gives 26; text
      // that is not hex makes stoul throw and fails the body.
      size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
    } catch (...) {
      return false;
    }
    // A zero-size chunk ends the body; trailer lines are read and discarded up to the empty line.
    if (size == 0) {
      std::string trailer;
      do {
        if (!read_line(fd, buf, trailer)) return false;
      } while (!trailer.empty());
      return true;
    }
    // The two extra bytes are the CRLF after the chunk data, which is erased but never appended.
    if (!read_at_least(fd, buf, size + 2)) return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

TestResponse TestResponse::text(int status, std::string body, std::string content_type) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TestResponse TestResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Shared between the connection list and the connection's own thread, so the struct stays alive
// for whichever of them finishes last.
struct HttpTestServer::Connection {
  int fd = -1;  // guarded by the server mutex; -1 once closed
  std::thread thread;
  // Set only after the thread has released the mutex, so accept_loop can join a finished thread
  // while holding it without a deadlock.
  std::atomic<bool> finished{false};
};

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick one, which getsockname then reads back into port_.
  addr.sin_port = 0;
  // The socket is closed before throwing, because a destructor never runs for a constructor that
  // throws.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("bind 127.0.0.1: " + err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpTestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Woken by serve each time it records a request.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool HttpTestServer::wait_or_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True when the whole wait passed, false as soon as stop sets stopping_.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpTestServer::stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    // Only a completed stop leaves listen_fd_ at -1, so a second call returns here.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    // Shutting down the connection sockets makes their blocked reads and writes fail, which ends
    // serve early.
    for (auto& c : connections_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor is joined before the list is swapped out, so no connection can be added after the
  // swap.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock because each connection thread takes the mutex to close its
    // socket.
    conns.swap(connections_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
}

void HttpTestServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried; any other failure, such as after shutdown,
      // ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Join the threads of connections that are over so they do not pile up.
    std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) {
      if (!c->finished) return false;
      c->thread.join();
      return true;
    });
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conn->thread = std::thread([this, conn] {
      serve(conn->fd);
      {
        std::lock_guard inner(mutex_);
        ::close(conn->fd);
        conn->fd = -1;
      }
      conn->finished = true;
    });
    connections_.push_back(conn);
  }
}

void HttpTestServer::serve(int fd) {
  std::string buf;
  std::size_t end;
  // Bytes read past the blank line stay in buf as the start of the body.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes || !read_more(fd, buf)) return;
  }
  RecordedRequest req;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  {
    // The first and last spaces split the line, so "GET /a?x=1 HTTP/1.1" gives path "/a" and query
    // "x=1"; without two distinct spaces the connection is dropped unrecorded.
    std::size_t a = request_line.find(' ');
    std::size_t b = request_line.rfind(' ');
    if (a == std::string::npos || b == a) return;
    req.method = request_line.substr(0, a);
    req.target = request_line.substr(a + 1, b - a - 1);
    req.version = request_line.substr(b + 1);
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
  }
  if (line_end != std::string::npos) {
    std::string_view rest(head);
    rest.remove_prefix(line_end + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      std::size_t colon = line.find(':');
      // Header lines without a colon are skipped.
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
  }

  auto expect = req.header("Expect");
  // The interim answer goes out before the body is read, so a client waiting for it goes on to
  // send the body.
  if (expect && iequals(*expect, "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;

  auto te = req.header("Transfer-Encoding");
  // Chunked encoding wins over Content-Length; with neither header the body stays empty.
  if (te && iequals(*te, "chunked")) {
    if (!read_chunked(fd, buf, req.body)) return;
  } else if (auto cl = req.header("Content-Length")) {
    std::size_t length = 0;
    try {
      length = std::stoul(*cl);
    } catch (...) {
      // A length that does not parse drops the connection and the request is never recorded.
      return;
    }
    if (!read_at_least(fd, buf, length)) return;
    req.body = buf.substr(0, length);
  }

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    // The handler is copied under the lock and called outside it, so set_handler can run at any
    // time and handlers can run side by side and read requests().
    handler = handler_;
  }
  changed_.notify_all();

  TestResponse resp;
  // With no handler the default response stands: 200 with an empty body.
  if (handler) {
    try {
      resp = handler(req);
    } catch (const std::exception& e) {
      resp = TestResponse::text(500, std::string("test handler threw: ") + e.what());
    }
  }

  // A stop during the delay closes the connection without any answer.
  if (resp.delay.count() > 0 && !wait_or_stopped(resp.delay)) return;
  if (resp.close_without_response) return;

  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                    (resp.reason.empty() ? reason_phrase(resp.status) : resp.reason) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    if (iequals(k, "Content-Length")) has_length = true;
    out += k + ": " + v + "\r\n";
  }
  // The length comes from the whole body unless the handler gave one, so a cut-off response still
  // announces the full size.
  if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out)) return;
  if (req.method == "HEAD") return;

  if (resp.cut_body_after) {
    std::size_t n = std::min(*resp.cut_body_after, resp.body.size());
    if (!send_all(fd, std::string_view(resp.body).substr(0, n))) return;
    // The stall ends early on stop; the connection's thread then closes the socket.
    if (resp.stall.count() > 0) wait_or_stopped(resp.stall);
    return;
  }
  if (!send_all(fd, resp.body)) return;
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  std::string drain;
  while (read_more(fd, drain) && drain.size() < (1u << 20)) {
  }
}

}  // namespace marrowby::testkit
