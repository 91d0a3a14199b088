#pragma once
// A stand-in for the runtime payload server, on 127.0.0.1, for tests and the
// benchmark: it publishes a payload manifest signed with an Ed25519 key made
// at run time, serves plain files and package chunks (from memory or straight
// from files on disk, so a payload of any size costs no memory), honours
// "Range: bytes=N-" and "bytes=N-M", and misbehaves on demand, path by path.
//
// The manifest is described by TestManifest, a plain description whose JSON
// form (to_json) holds every member in the canonical order; canonical_text()
// is the signed message, written with the least escaping (the same rules the
// shell's verifier uses). A test that wants another form (extra keys, another
// key order, a member left out) edits to_json() and signs canonical_text()
// itself, or hands the server any body with set_manifest_body().
//
// Serving: one request per connection ("Connection: close"), each on its own
// thread, several at a time. Every request is recorded with the status it was
// answered and the body bytes that were actually sent. Stopping (or
// destroying) the server wakes every stalled or slowed answer and joins every
// connection thread.
//
// Faults are queued per URL path: each request for that path takes the first
// fault of its queue (a fault given `times` = kAlways stays in place), and a
// path without faults is served correctly.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct evp_pkey_st;

namespace marrowby::testkit {

namespace fs = std::filesystem;

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Of a whole file, read in pieces; throws std::runtime_error when it cannot be read.
std::string file_sha256_hex(const fs::path& file);
// Of `length` bytes of a file from `offset`; throws when they cannot be read.
std::string file_range_sha256_hex(const fs::path& file, std::uint64_t offset, std::uint64_t length);
// Standard Base64 (RFC 4648) with padding, no line breaks.
std::string base64(std::string_view bytes);

// An Ed25519 key pair made for one test run; nothing of it is ever written to
// disk. Copies share the key.
class SigningKey {
 public:
  // Throws std::runtime_error when OpenSSL cannot make a key.
  static SigningKey generate();

  // The DER SubjectPublicKeyInfo (44 bytes) and its Base64 text (60
  // characters): what MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY holds.
  std::string public_key_der() const;
  std::string public_key_base64() const;
  // The 64-byte Ed25519 signature of `message`, raw or as Base64.
  std::string sign(std::string_view message) const;
  std::string sign_base64(std::string_view message) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

struct TestManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string url;
  std::optional<std::uint32_t> mode_unix;
};

struct TestManifestChunk {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string url;
  std::uint64_t index = 0;
  std::uint64_t offset_bytes = 0;
};

struct TestManifestPackage {
  std::string id;
  std::string archive_path;
  std::string archive_sha256;
  std::uint64_t archive_size_bytes = 0;
  std::string compression = "tar.gz";
  std::vector<TestManifestChunk> chunks;
};

struct TestManifest {
  std::string payload_version = "1.0.0";
  std::string created_at = "2025-01-01T00:00:00Z";
  std::string min_shell_version = "0.1.0";
  std::optional<std::string> channel = std::string("stable");
  std::optional<std::string> platform = std::string("linux-x64");
  std::vector<TestManifestFile> files;
  std::vector<TestManifestPackage> packages;

  // Every member in the canonical order, absent optionals as null, without
  // "signature".
  nlohmann::ordered_json to_json() const;
  // The compact text of to_json(): the message the signature covers.
  std::string canonical_text() const;
  // to_json() with "signature" (over canonical_text()) as its last member.
  std::string signed_body(const SigningKey& key) const;
};

// How one answer goes wrong.
struct Fault {
  enum class Kind {
    kCutAfter,     // headers with the full Content-Length, `bytes` body bytes, then the connection closes
    kIgnoreRange,  // 200 with the whole content although a range was asked for
    kStatus,       // `status` with a short text body (none for 204 and 304) instead of the content
    kWrongLength,  // the (selected) content cut or padded to `bytes` bytes, with a matching Content-Length
    kWrongBytes,   // the content byte at offset `bytes` (counted from the content's start) changed
    kSlowBody,     // the body in pieces of `bytes` bytes with `pause` between them
    kStall,        // `bytes` body bytes, then nothing until the client gives up or the server stops
    kRedirect,     // `status` (302 by default) with "Location: {location}"
    kCloseAtOnce,  // the connection is closed without an answer
    // the content, then filler without end, with no Content-Length: the body
    // runs until the client closes the connection or the server stops
    kEndless,
  };
  Kind kind = Kind::kStatus;
  std::uint64_t bytes = 0;
  int status = 0;
  std::string location;
  std::chrono::milliseconds pause{0};
  // Answer 200 with the whole content even to a range request, whatever the
  // kind (kIgnoreRange always does).
  bool whole_content = false;

  // This fault, answered with the whole content (200) to a range request.
  Fault ignoring_range() const {
    Fault f = *this;
    f.whole_content = true;
    return f;
  }

  static Fault cut_after(std::uint64_t bytes);
  static Fault ignore_range();
  static Fault answer(int status);
  static Fault wrong_length(std::uint64_t bytes);
  static Fault wrong_bytes(std::uint64_t offset);
  static Fault slow_body(std::uint64_t piece_bytes, std::chrono::milliseconds pause);
  static Fault stall_after(std::uint64_t bytes);
  static Fault redirect(std::string location, int status = 302);
  static Fault close_at_once();
  static Fault endless();
};

struct ServedRequest {
  std::string method;
  std::string path;   // the target up to '?', as sent
  std::string query;  // after '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> range;  // the Range header as sent
  int status = 0;                    // answered; 0 when the connection closed without an answer
  std::uint64_t body_bytes_sent = 0;
  bool finished = false;  // the answer is over (written, cut or abandoned)

  std::optional<std::string> header(std::string_view name) const;
};

class PayloadServer {
 public:
  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();
  // Where the manifest sits below the base address on this platform.
  static constexpr std::string_view kManifestPlatformPath = "linux-x64/payload-manifest.json";

  // Starts listening at once with a new signing key; throws
  // std::runtime_error when it cannot bind.
  PayloadServer();
  ~PayloadServer();
  PayloadServer(const PayloadServer&) = delete;
  PayloadServer& operator=(const PayloadServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::string url(std::string_view path) const;
  // What MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL is set to:
  // base_url() + "/runtime/stable".
  std::string manifest_base_url() const;
  // manifest_base_url() + "/" + kManifestPlatformPath, and its path alone.
  std::string manifest_url() const;
  std::string manifest_path() const;
  const SigningKey& key() const { return key_; }

  // ---- Content -------------------------------------------------------------
  // Serves `bytes` at `path` (which starts with '/').
  void put(std::string path, std::string bytes);
  // Serves `length` bytes of `file` from `offset` at `path`, read at each
  // request (never held in memory). The file must stay while it is served.
  void put_file(std::string path, fs::path file, std::uint64_t offset = 0,
                std::uint64_t length = std::numeric_limits<std::uint64_t>::max());
  void remove(const std::string& path);

  // Publishes the manifest signed with key() at manifest_url().
  void publish(const TestManifest& manifest);
  // Serves any text as the manifest.
  void set_manifest_body(std::string body);

  // Serves the bytes of one payload file of `version` and answers its
  // manifest entry (digest, size and URL filled in).
  TestManifestFile add_file(const std::string& version, const std::string& manifest_path, std::string bytes,
                            std::optional<std::uint32_t> mode_unix = std::nullopt);
  TestManifestFile add_file_from_disk(const std::string& version, const std::string& manifest_path,
                                      const fs::path& file, std::optional<std::uint32_t> mode_unix = std::nullopt);
  // Cuts a package archive into chunks of `chunk_bytes` (the last one
  // shorter), serves each and answers the package entry. Chunk paths are
  // "chunks/<id>/<n>.part".
  TestManifestPackage add_package(const std::string& version, const std::string& id, const std::string& archive_path,
                                  std::string archive_bytes, std::uint64_t chunk_bytes);
  TestManifestPackage add_package_from_disk(const std::string& version, const std::string& id,
                                            const std::string& archive_path, const fs::path& archive,
                                            std::uint64_t chunk_bytes);
  // The URL path under which add_file / add_package serve an item.
  std::string file_path(const std::string& version, const std::string& manifest_path) const;
  std::string chunk_path(const std::string& version, const std::string& id, std::uint64_t index) const;

  // ---- Faults --------------------------------------------------------------
  void add_fault(const std::string& path, Fault fault, std::size_t times = 1);
  void clear_faults();

  // ---- What was asked ------------------------------------------------------
  std::vector<ServedRequest> requests() const;
  std::vector<ServedRequest> requests_for(std::string_view path) const;
  std::size_t request_count() const;
  // Forgets the requests answered so far. It first waits (at most 10 s) for
  // answers under way to end: a client can have its whole answer before the
  // server has marked it over, and such a request must not outlive the call.
  // Answers still under way after that (stalled ones) keep their slot.
  void clear_requests();
  // Waits until `count` requests have been read (at most `timeout`).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until every request read so far has been answered to its end (at
  // most `timeout`): the byte counts are final then.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Stops accepting, wakes stalled answers and joins every connection thread.
  // Safe to call twice.
  void stop();

 private:
  struct Content {
    std::shared_ptr<const std::string> bytes;  // or:
    fs::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  struct Connection;
  void accept_loop();
  void serve(int fd);
  std::uint64_t record(ServedRequest request);
  void finish(std::uint64_t id, int status, std::uint64_t sent);
  // Waits `pause` (a negative one: until the client closes or the server
  // stops); false when the client closed or the server stops first.
  bool pause_or_stopped(int fd, std::chrono::milliseconds pause);

  SigningKey key_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Content> content_;
  std::map<std::string, std::deque<std::pair<Fault, std::size_t>>> faults_;
  std::vector<ServedRequest> requests_;
  std::vector<std::uint64_t> request_ids_;  // beside requests_: answers under way find their record by id
  std::uint64_t next_request_id_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace marrowby::testkit
