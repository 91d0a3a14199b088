/*
 * A loopback HTTP/1.1 server for update tests that serves in-memory strings or byte ranges of
 * files at fixed paths, signs manifests with a fresh Ed25519 key and injects scripted faults.
 * Tests register content with put or put_file, or with the add_* helpers that also hash, chunk and
 * return manifest entries, and then publish a manifest. The acceptor thread gives each connection
 * its own thread, which parses one request, records it, takes the content and at most one fault
 * under the mutex, and answers with Connection: close. The mutex guards content, faults, request
 * records and connections; changed_ wakes waiters when a request is recorded or finished.
 */
#include "testkit/payload_server.h"

#include "testkit/http_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace marrowby::testkit {
namespace {

using wire::iequals;
using wire::read_more;
using wire::reason_phrase;
using wire::send_all;
using wire::trim;

// A request head that grows past this without its blank line ends the connection with no answer.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The size of each read, hash step and body piece whenever bytes are copied rather than handed to
// sendfile.
constexpr std::size_t kPieceBytes = 256 * 1024;

// Percent-encodes everything but unreserved characters and '/'.
std::string encode_path(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // A space becomes %20 while "a/b" stays as it is; '/' is kept so path segments survive.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble in upper-case hex, so ':' becomes %3A.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string hex_of(const unsigned char* data, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A missing context or failed setup throws here, so update and hex never work on a half-made
    // hasher.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalises the digest, so each Sha256 object hashes one message.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return hex_of(digest, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// Parses "bytes=N-" or "bytes=N-M"; nothing for any other form.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  // dash == 0 rejects suffix ranges such as bytes=-500; like every rejected form, they fall back
  // to the whole content with 200.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // More than 19 digits could overflow uint64; nineteen nines still fit.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  auto first = number(value.substr(0, dash));
  if (!first) return std::nullopt;
  std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return std::make_pair(*first, std::optional<std::uint64_t>());
  auto last = number(rest);
  // A reversed range such as bytes=10-5 is rejected, and so is a list like bytes=0-1,5-6 because
  // "1,5-6" is not a number.
  if (!last || *last < *first) return std::nullopt;
  return std::make_pair(*first, std::optional<std::uint64_t>(*last));
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests, Base64 and the key.

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

std::string file_range_sha256_hex(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  in.seekg(static_cast<std::streamoff>(offset));
  Sha256 h;
  std::vector<char> buf(kPieceBytes);
  while (length > 0) {
    // At most one buffer per read, e.g. a length of 600 KiB takes pieces of 256, 256 and 88 KiB.
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buf.size()));
    in.read(buf.data(), want);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    h.update(buf.data(), static_cast<std::size_t>(got));
    length -= static_cast<std::uint64_t>(got);
    // A short read means end of file; whatever length is left then makes the check below throw.
    if (got < want) break;
  }
  if (length > 0) throw std::runtime_error("cannot read all of " + file.string());
  return h.hex();
}

// fs::file_size throws a filesystem_error for a file that is missing.
std::string file_sha256_hex(const fs::path& file) { return file_range_sha256_hex(file, 0, fs::file_size(file)); }

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, e.g. 5 bytes need 8 +
  // 1; the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

SigningKey SigningKey::generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx) throw std::runtime_error("Ed25519 unavailable");
  EVP_PKEY* raw = nullptr;
  // keygen runs only after init succeeds; the context is freed either way before any throw.
  bool made = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made || !raw) throw std::runtime_error("cannot make an Ed25519 key");
  SigningKey key;
  // Shared ownership with EVP_PKEY_free as deleter, so copies of a SigningKey use one key and it
  // is freed with the last copy.
  key.key_ = std::shared_ptr<evp_pkey_st>(raw, EVP_PKEY_free);
  return key;
}

std::string SigningKey::public_key_der() const {
  unsigned char* der = nullptr;
  // With *der null, i2d_PUBKEY allocates the buffer itself, and that buffer has to go back through
  // OPENSSL_free.
  int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) throw std::runtime_error("cannot encode the public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string SigningKey::public_key_base64() const { return base64(public_key_der()); }

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::runtime_error("cannot sign");
  // An Ed25519 signature is 64 bytes; no digest is named because Ed25519 signs the whole message
  // in one EVP_DigestSign call.
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool signed_ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                   EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signed_ok || len != 64) throw std::runtime_error("cannot sign");
  return sig;
}

std::string SigningKey::sign_base64(std::string_view message) const { return base64(sign(message)); }

// ---------------------------------------------------------------------------
// The manifest description.

nlohmann::ordered_json TestManifest::to_json() const {
  using J = nlohmann::ordered_json;
  // Absent optional values become JSON null rather than missing keys, so each object keeps the
  // same keys.
  auto optional_text = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  // ordered_json keeps insertion order, so the order of assignments here is the key order in the
  // signed text.
  J out = J::object();
  out["payload_version"] = payload_version;
  out["created_at"] = created_at;
  out["min_shell_version"] = min_shell_version;
  out["channel"] = optional_text(channel);
  out["platform"] = optional_text(platform);
  J file_list = J::array();
  for (const auto& f : files) {
    J e = J::object();
    e["path"] = f.path;
    e["sha256"] = f.sha256;
    e["size_bytes"] = f.size_bytes;
    e["url"] = f.url;
    e["mode_unix"] = f.mode_unix ? J(*f.mode_unix) : J(nullptr);
    file_list.push_back(std::move(e));
  }
  out["files"] = std::move(file_list);
  J package_list = J::array();
  for (const auto& p : packages) {
    J e = J::object();
    e["id"] = p.id;
    e["archive_path"] = p.archive_path;
    e["archive_sha256"] = p.archive_sha256;
    e["archive_size_bytes"] = p.archive_size_bytes;
    e["compression"] = p.compression;
    J chunk_list = J::array();
    for (const auto& c : p.chunks) {
      J ce = J::object();
      ce["path"] = c.path;
      ce["sha256"] = c.sha256;
      ce["size_bytes"] = c.size_bytes;
      ce["url"] = c.url;
      ce["index"] = c.index;
      ce["offset_bytes"] = c.offset_bytes;
      chunk_list.push_back(std::move(ce));
    }
    e["chunks"] = std::move(chunk_list);
    package_list.push_back(std::move(e));
  }
  out["packages"] = std::move(package_list);
  return out;
}

// A compact dump of the object without a signature field: the exact bytes that signed_body signs.
std::string TestManifest::canonical_text() const { return to_json().dump(); }

std::string TestManifest::signed_body(const SigningKey& key) const {
  auto body = to_json();
  // The signature covers the compact text without this field, while the served body is indented
  // and carries it, so served and signed text differ.
  body["signature"] = key.sign_base64(canonical_text());
  return body.dump(2);
}

// ---------------------------------------------------------------------------
// Faults and records.

namespace {
// The fields a kind does not use stay zero or empty.
Fault make_fault(Fault::Kind kind, std::uint64_t bytes = 0, int status = 0, std::string location = {},
                 std::chrono::milliseconds pause = {}) {
  Fault f;
  f.kind = kind;
  f.bytes = bytes;
  f.status = status;
  f.location = std::move(location);
  f.pause = pause;
  return f;
}
}  // namespace

Fault Fault::cut_after(std::uint64_t bytes) { return make_fault(Kind::kCutAfter, bytes); }
Fault Fault::ignore_range() { return make_fault(Kind::kIgnoreRange); }
Fault Fault::answer(int status) { return make_fault(Kind::kStatus, 0, status); }
Fault Fault::wrong_length(std::uint64_t bytes) { return make_fault(Kind::kWrongLength, bytes); }
Fault Fault::wrong_bytes(std::uint64_t offset) { return make_fault(Kind::kWrongBytes, offset); }
Fault Fault::slow_body(std::uint64_t piece_bytes, std::chrono::milliseconds pause) {
  // A piece size of 0 becomes 1 so a slow body still moves forward.
  return make_fault(Kind::kSlowBody, std::max<std::uint64_t>(piece_bytes, 1), 0, {}, pause);
}
Fault Fault::stall_after(std::uint64_t bytes) { return make_fault(Kind::kStall, bytes); }
Fault Fault::redirect(std::string location, int status) {
  return make_fault(Kind::kRedirect, 0, status, std::move(location));
}
Fault Fault::close_at_once() { return make_fault(Kind::kCloseAtOnce); }
Fault Fault::endless() { return make_fault(Kind::kEndless); }

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  // The first match wins when a header appears more than once.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The server.

struct PayloadServer::Connection {
  int fd = -1;  // guarded by the server mutex; -1 once closed
  std::thread thread;
  // The connection thread sets this as its last act, so the acceptor's join on a finished
  // connection returns at once.
  std::atomic<bool> finished{false};
};

PayloadServer::PayloadServer() : key_(SigningKey::generate()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so the kernel picks a free port that getsockname reads back below.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("bind 127.0.0.1: " + err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ and port_ hold their values, since the thread uses them at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

PayloadServer::~PayloadServer() { stop(); }

std::string PayloadServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string PayloadServer::url(std::string_view path) const { return base_url() + std::string(path); }
std::string PayloadServer::manifest_base_url() const { return base_url() + "/runtime/stable"; }
std::string PayloadServer::manifest_path() const { return "/runtime/stable/" + std::string(kManifestPlatformPath); }
std::string PayloadServer::manifest_url() const { return base_url() + manifest_path(); }

void PayloadServer::put(std::string path, std::string bytes) {
  Content c;
  c.length = bytes.size();
  // A shared const string, so serving copies only the pointer and a later put on the same path
  // leaves an answer under way intact.
  c.bytes = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mutex_);
  content_[std::move(path)] = std::move(c);
}

void PayloadServer::put_file(std::string path, fs::path file, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t size = fs::file_size(file);
  if (offset > size) throw std::invalid_argument("offset beyond the end of " + file.string());
  Content c;
  c.file = std::move(file);
  c.offset = offset;
  // The length is clamped to what the file holds past offset, e.g. a 100-byte file with offset 90
  // and length 50 serves 10 bytes.
  c.length = std::min(length, size - offset);
  std::lock_guard lock(mutex_);
  content_[std::move(path)] = std::move(c);
}

void PayloadServer::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  content_.erase(path);
}

void PayloadServer::publish(const TestManifest& manifest) { set_manifest_body(manifest.signed_body(key_)); }

void PayloadServer::set_manifest_body(std::string body) { put(manifest_path(), std::move(body)); }

std::string PayloadServer::file_path(const std::string& version, const std::string& manifest_path) const {
  return "/runtime/stable/files/" + encode_path(version) + "/" + encode_path(manifest_path);
}

std::string PayloadServer::chunk_path(const std::string& version, const std::string& id, std::uint64_t index) const {
  return "/runtime/stable/chunks/" + encode_path(version) + "/" + encode_path(id) + "/" + std::to_string(index) +
         ".part";
}

TestManifestFile PayloadServer::add_file(const std::string& version, const std::string& manifest_path,
                                         std::string bytes, std::optional<std::uint32_t> mode_unix) {
  TestManifestFile f;
  f.path = manifest_path;
  f.sha256 = sha256_hex(bytes);
  f.size_bytes = bytes.size();
  std::string at = file_path(version, manifest_path);
  f.url = url(at);
  f.mode_unix = mode_unix;
  put(at, std::move(bytes));
  return f;
}

TestManifestFile PayloadServer::add_file_from_disk(const std::string& version, const std::string& manifest_path,
                                                   const fs::path& file, std::optional<std::uint32_t> mode_unix) {
  TestManifestFile f;
  f.path = manifest_path;
  f.sha256 = file_sha256_hex(file);
  f.size_bytes = fs::file_size(file);
  std::string at = file_path(version, manifest_path);
  f.url = url(at);
  f.mode_unix = mode_unix;
  put_file(at, file);
  return f;
}

TestManifestPackage PayloadServer::add_package(const std::string& version, const std::string& id,
                                               const std::string& archive_path, std::string archive_bytes,
                                               std::uint64_t chunk_bytes) {
  if (chunk_bytes == 0) throw std::invalid_argument("chunk size 0");
  TestManifestPackage p;
  p.id = id;
  p.archive_path = archive_path;
  p.archive_sha256 = sha256_hex(archive_bytes);
  p.archive_size_bytes = archive_bytes.size();
  std::uint64_t offset = 0;
  // e.g. 10 bytes with chunk_bytes 4 give chunks at offsets 0, 4 and 8 with sizes 4, 4 and 2; an
  // empty archive gives no chunks.
  for (std::uint64_t index = 0; offset < archive_bytes.size(); ++index) {
    std::uint64_t n = std::min<std::uint64_t>(chunk_bytes, archive_bytes.size() - offset);
    std::string piece = archive_bytes.substr(offset, n);
    TestManifestChunk c;
    // c.path is the manifest-relative name, while at is the URL path that also holds the encoded
    // version.
    c.path = "chunks/" + id + "/" + std::to_string(index) + ".part";
    c.sha256 = sha256_hex(piece);
    c.size_bytes = n;
    std::string at = chunk_path(version, id, index);
    c.url = url(at);
    c.index = index;
    c.offset_bytes = offset;
    put(at, std::move(piece));
    p.chunks.push_back(std::move(c));
    offset += n;
  }
  return p;
}

TestManifestPackage PayloadServer::add_package_from_disk(const std::string& version, const std::string& id,
                                                         const std::string& archive_path, const fs::path& archive,
                                                         std::uint64_t chunk_bytes) {
  if (chunk_bytes == 0) throw std::invalid_argument("chunk size 0");
  TestManifestPackage p;
  p.id = id;
  p.archive_path = archive_path;
  p.archive_sha256 = file_sha256_hex(archive);
  p.archive_size_bytes = fs::file_size(archive);
  std::uint64_t offset = 0;
  for (std::uint64_t index = 0; offset < p.archive_size_bytes; ++index) {
    std::uint64_t n = std::min<std::uint64_t>(chunk_bytes, p.archive_size_bytes - offset);
    TestManifestChunk c;
    c.path = "chunks/" + id + "/" + std::to_string(index) + ".part";
    c.sha256 = file_range_sha256_hex(archive, offset, n);
    c.size_bytes = n;
    std::string at = chunk_path(version, id, index);
    c.url = url(at);
    c.index = index;
    c.offset_bytes = offset;
    // Each chunk is served straight from the archive by offset and length, without copying it into
    // memory.
    put_file(at, archive, offset, n);
    p.chunks.push_back(std::move(c));
    offset += n;
  }
  return p;
}

// times == 0 adds nothing; faults on one path queue in order, and the front one applies until its
// count runs out, which kAlways never does.
void PayloadServer::add_fault(const std::string& path, Fault fault, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  faults_[path].emplace_back(std::move(fault), times);
}

void PayloadServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<ServedRequest> PayloadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ServedRequest> PayloadServer::requests_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<ServedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t PayloadServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void PayloadServer::clear_requests() {
  std::unique_lock lock(mutex_);
  // Waits up to ten seconds for answers under way; after a time-out it goes on and keeps the
  // unfinished ones.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::all_of(requests_.begin(), requests_.end(), [](const ServedRequest& r) { return r.finished; });
  });
  // Answers under way keep their slot (they are finished into it); only
  // finished ones go.
  std::vector<ServedRequest> kept;
  std::vector<std::uint64_t> kept_ids;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (!requests_[i].finished) {
      kept.push_back(requests_[i]);
      // request_ids_ runs parallel to requests_, so both must be filtered together for finish to
      // find the right slot.
      kept_ids.push_back(request_ids_[i]);
    }
  }
  requests_ = std::move(kept);
  request_ids_ = std::move(kept_ids);
}

bool PayloadServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts recorded requests, including those whose answers are still under way.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool PayloadServer::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::all_of(requests_.begin(), requests_.end(), [](const ServedRequest& r) { return r.finished; });
  });
}

std::uint64_t PayloadServer::record(ServedRequest request) {
  std::lock_guard lock(mutex_);
  // Ids only grow, so finish still finds its slot after clear_requests has moved it to a new
  // index.
  std::uint64_t id = next_request_id_++;
  requests_.push_back(std::move(request));
  request_ids_.push_back(id);
  changed_.notify_all();
  return id;
}

void PayloadServer::finish(std::uint64_t id, int status, std::uint64_t sent) {
  {
    std::lock_guard lock(mutex_);
    // Searches back to front; an id no longer in the list changes nothing.
    for (std::size_t i = requests_.size(); i-- > 0;) {
      if (request_ids_[i] == id) {
        requests_[i].status = status;
        requests_[i].body_bytes_sent = sent;
        requests_[i].finished = true;
        break;
      }
    }
  }
  changed_.notify_all();
}

bool PayloadServer::pause_or_stopped(int fd, std::chrono::milliseconds pause) {
  // Wakes for the server's stop (which shuts the socket down) and for the
  // client closing its end; otherwise waits the whole pause.
  auto deadline = std::chrono::steady_clock::now() + pause;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    // With a negative pause there is no deadline, and the loop wakes every 100 ms only to check
    // stopping_.
    int wait_ms = 100;
    if (pause.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 100));
    }
    // POLLRDHUP reports the peer's half-close; POLLHUP and POLLERR are reported without being
    // asked for.
    pollfd p{fd, POLLRDHUP, 0};
    int r = ::poll(&p, 1, wait_ms);
    // Readable data alone does not end the wait: only a hang-up or an error ends the pause early.
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
}

void PayloadServer::stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit stop, returns at once.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    // shutdown rather than close wakes a blocked accept4, recv, poll or send while the descriptor
    // numbers stay valid for the threads that use them.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : connections_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor is joined before connections_ is taken, so it cannot add a connection afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    conns.swap(connections_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Joined outside the lock because each connection thread takes the mutex to close its socket.
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
}

void PayloadServer::accept_loop() {
  for (;;) {
    // Blocks until a client arrives or stop shuts the socket down; after shutdown accept4 fails
    // and the loop returns.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted while stop is running is closed with no answer.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished threads are reaped on each accept so the list does not grow with every connection.
    std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) {
      if (!c->finished) return false;
      c->thread.join();
      return true;
    });
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    // The lambda holds its own shared_ptr, so the Connection outlives its removal from the list by
    // stop or by reaping.
    conn->thread = std::thread([this, conn] {
      serve(conn->fd);
      {
        // Closing under the mutex keeps stop from shutting down a descriptor number that was
        // already closed and reused.
        std::lock_guard inner(mutex_);
        ::close(conn->fd);
        conn->fd = -1;
      }
      conn->finished = true;
    });
    connections_.push_back(conn);
  }
}

void PayloadServer::serve(int fd) {
  std::string buf;
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size check runs before each read, so the head can pass 64 KiB by at most one read; an
    // idle or closed client also ends here, unanswered and unrecorded.
    if (buf.size() > kMaxHeaderBytes || !read_more(fd, buf)) return;
  }
  ServedRequest req;
  std::string head = buf.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t a = request_line.find(' ');
  std::size_t b = request_line.rfind(' ');
  // Needs two distinct spaces; the target is everything between the first and last one.
  if (a == std::string::npos || b == a) return;
  req.method = request_line.substr(0, a);
  std::string target = request_line.substr(a + 1, b - a - 1);
  std::size_t q = target.find('?');
  // With q at npos the whole target becomes the path.
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  if (line_end != std::string::npos) {
    std::string_view rest(head);
    rest.remove_prefix(line_end + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      std::size_t colon = line.find(':');
      // Lines without a colon are skipped; names keep their case, and header() matches them
      // without it.
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
  }
  // Bytes after the blank line, such as a request body, are never read.
  req.range = req.header("Range");

  std::optional<Content> content;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Content and fault are copied out under the lock, so the rest of the answer runs without
    // holding it.
    if (auto it = content_.find(req.path); it != content_.end()) content = it->second;
    if (auto it = faults_.find(req.path); it != faults_.end() && !it->second.empty()) {
      auto& [f, times] = it->second.front();
      fault = f;
      // A counted fault is used up here, even if the answer later fails; kAlways never counts
      // down.
      if (times != kAlways && --times == 0) it->second.pop_front();
    }
  }
  const bool head_only = req.method == "HEAD";
  // Recorded before any answer, so waiters see the request while it is still under way.
  const std::uint64_t id = record(req);
  int status = 0;
  std::uint64_t sent = 0;
  // Its destructor calls finish on every return below with the last status and body byte count.
  struct Finisher {
    PayloadServer* self;
    std::uint64_t id;
    int& status;
    std::uint64_t& sent;
    ~Finisher() { self->finish(id, status, sent); }
  } finisher{this, id, status, sent};

  // status is set before sending, so a failed send still records the code; sent stays 0 unless the
  // whole body went out, and HEAD gets headers only.
  auto answer_text = [&](int code, std::string body, std::vector<std::string> extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
    for (const auto& h : extra) out += h + "\r\n";
    out +=
        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    status = code;
    if (!send_all(fd, out)) return;
    if (!head_only && send_all(fd, body)) sent = body.size();
  };

  // Closes without a byte of answer; finish then records status 0.
  if (fault && fault->kind == Fault::Kind::kCloseAtOnce) return;
  if (fault && fault->kind == Fault::Kind::kStatus) {
    // 204 and 304 answers carry no body.
    bool bodiless = fault->status == 204 || fault->status == 304;
    // e.g. answer(503) sends "Service Unavailable" and a line feed as the body.
    answer_text(fault->status, bodiless ? "" : std::string(reason_phrase(fault->status)) + "\n");
    return;
  }
  if (fault && fault->kind == Fault::Kind::kRedirect) {
    answer_text(fault->status, "", {"Location: " + fault->location});
    return;
  }
  // Status, redirect and close faults apply whatever the method; the method check comes only after
  // them.
  if (req.method != "GET" && !head_only) {
    answer_text(405, "only GET and HEAD\n");
    return;
  }
  if (!content) {
    answer_text(404, "no such item\n");
    return;
  }

  // Which part of the content goes out.
  const std::uint64_t total = content->length;
  std::uint64_t first = 0;
  std::uint64_t count = total;
  int code = 200;
  std::vector<std::string> headers;
  // A Range header counts unless the fault ignores ranges or asks for the whole content; an
  // unparsable one counts as absent.
  if (req.range && !(fault && (fault->kind == Fault::Kind::kIgnoreRange || fault->whole_content))) {
    if (auto range = parse_range(*req.range)) {
      // A start at or past the end, including any start on empty content, gets 416 with the total
      // size.
      if (range->first >= total) {
        answer_text(416, "", {"Content-Range: bytes */" + std::to_string(total)});
        return;
      }
      first = range->first;
      // An end past the content is clamped, e.g. total 1000 and bytes=900-5000 send 900-999, count
      // 100, with Content-Range bytes 900-999/1000.
      std::uint64_t last = std::min(range->second.value_or(total - 1), total - 1);
      count = last - first + 1;
      code = 206;
      headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        std::to_string(total));
    }
  }
  // What is sent: `count` bytes of content from `first`, then (for a wrong
  // length) filler, with one byte changed for wrong bytes.
  std::uint64_t body_length = count;
  // Content-Length then announces the fault's figure: a larger one is padded with 'x' below and a
  // smaller one cuts the content short.
  if (fault && fault->kind == Fault::Kind::kWrongLength) body_length = fault->bytes;
  std::optional<std::uint64_t> changed_at;
  // The offset is absolute within the content; one outside the selected range changes nothing.
  if (fault && fault->kind == Fault::Kind::kWrongBytes && fault->bytes >= first && fault->bytes < first + count)
    changed_at = fault->bytes - first;
  const bool endless = fault && fault->kind == Fault::Kind::kEndless;
  if (endless) body_length = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t send_limit = body_length;
  // Cut and stall send at most the fault's byte count while Content-Length still promises the full
  // body.
  if (fault && (fault->kind == Fault::Kind::kCutAfter || fault->kind == Fault::Kind::kStall))
    send_limit = std::min(body_length, fault->bytes);

  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
  // Without a length the body ends only when the connection does.
  if (!endless) out += "Content-Length: " + std::to_string(body_length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  status = code;
  // HEAD ends after the headers, with sent still 0.
  if (!send_all(fd, out) || head_only) return;

  int file_fd = -1;
  // Content without in-memory bytes is a file, opened for each request and read at its stored
  // offset and length.
  if (!content->bytes) {
    file_fd = ::open(content->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_fd < 0) return;
  }
  struct FileCloser {
    int fd;
    ~FileCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{file_fd};

  // sendfile is used only for file content with no fault shaping the body; ignoring ranges changes
  // only which part is chosen.
  const bool plain = !fault || fault->kind == Fault::Kind::kIgnoreRange;
  if (plain && file_fd >= 0) {
    off_t offset = static_cast<off_t>(content->offset + first);
    std::uint64_t left = send_limit;
    while (left > 0) {
      // At most 1 GiB per call; sendfile moves offset forward itself.
      ssize_t n = ::sendfile(fd, file_fd, &offset, std::min<std::uint64_t>(left, 1u << 30));
      if (n < 0 && errno == EINTR) continue;
      // 0 means the file ended early or the peer stopped taking data; both end the answer.
      if (n <= 0) return;
      left -= static_cast<std::uint64_t>(n);
      sent += static_cast<std::uint64_t>(n);
    }
  } else {
    std::vector<char> piece(kPieceBytes);
    std::uint64_t position = 0;  // within the body
    const std::uint64_t piece_limit =
        fault && fault->kind == Fault::Kind::kSlowBody ? fault->bytes : static_cast<std::uint64_t>(kPieceBytes);
    while (position < send_limit) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({send_limit - position, piece_limit, static_cast<std::uint64_t>(piece.size())}));
      // Content bytes first, filler past the content's selected part.
      std::size_t from_content =
          position < count ? static_cast<std::size_t>(std::min<std::uint64_t>(n, count - position)) : 0;
      if (from_content > 0) {
        if (content->bytes) {
          std::memcpy(piece.data(), content->bytes->data() + first + position, from_content);
        } else {
          ssize_t r =
              ::pread(file_fd, piece.data(), from_content, static_cast<off_t>(content->offset + first + position));
          // A short pread ends the answer, with sent holding what already went out.
          if (r != static_cast<ssize_t>(from_content)) return;
        }
      }
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(from_content),
                piece.begin() + static_cast<std::ptrdiff_t>(n), 'x');
      if (changed_at && *changed_at >= position && *changed_at < position + n)
        piece[*changed_at - position] = static_cast<char>(piece[*changed_at - position] ^ 0x5a);
      if (!send_all(fd, std::string_view(piece.data(), n))) return;
      position += n;
      sent += n;
      // No pause after the last piece, so the answer ends without a trailing wait.
      if (fault && fault->kind == Fault::Kind::kSlowBody && position < send_limit &&
          !pause_or_stopped(fd, fault->pause))
        return;
    }
  }
  if (fault && fault->kind == Fault::Kind::kStall) {
    // Hold the connection until the client gives up or the server stops.
    pause_or_stopped(fd, std::chrono::milliseconds(-1));
    return;
  }
  // Returning at once lets the connection thread close the socket, so the client sees a body
  // shorter than announced.
  if (fault && fault->kind == Fault::Kind::kCutAfter) return;
  ::shutdown(fd, SHUT_WR);
  std::string drain;
  while (read_more(fd, drain) && drain.size() < (1u << 20)) {
  }
}

}  // namespace marrowby::testkit
