/*
 * Both port checks bind a throwaway loopback TCP listener through one helper. The Socket wrapper
 * closes that listener when the function returns, so a port reported free is released again before
 * the caller can use it.
 */
#include "platform/ports_loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/io.h"

namespace marrowby::platform {

namespace {

class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of spawned children. A failed socket leaves fd_ at -1
  // with errno set, and bind_loopback_listener reports that errno.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Binds and listens on 127.0.0.1:port; answers 0 or the errno.
int bind_loopback_listener(const Socket& s, std::uint16_t port) {
  if (s.fd() < 0) return errno;
  int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  // A backlog of 1 is enough, since no connection is ever accepted.
  if (::listen(s.fd(), 1) != 0) return errno;
  return 0;
}

}  // namespace

bool is_port_available(std::uint16_t port) {
  Socket s;
  return bind_loopback_listener(s, port) == 0;
}

Result<std::uint16_t> find_free_port() {
  Socket s;
  // Port 0 lets the kernel choose, and getsockname then reads the chosen port back in network byte
  // order.
  if (int err = bind_loopback_listener(s, 0); err != 0) return fail(failed_to("find free port", io_error_text(err)));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(failed_to("get port", io_error_text(errno)));
  }
  return ntohs(addr.sin_port);
}

}  // namespace marrowby::platform
