/*
 * Streams manifest items over HTTP into a partial file beside each destination, resumes from that
 * file's length with a range request, and renames it over the destination once its length matches
 * the manifest. A Sha256 is fed from the body as it arrives, so download_payload_file can hand its
 * digest to verify_downloaded_artifact, which then skips rereading the file; fetch_package_chunk
 * chains the two for one chunk. assemble_package_archive and verify_package_chunks read the chunk
 * files in order through one digest to check a package's length and hash. The first of them also
 * writes the bytes through a BufferedWriter into a single archive.
 */
#include "payload_updater/download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "runtime_layout/payload_paths.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

// The size of file_sha256's stack buffer; no other function here uses it.
constexpr std::size_t kDigestBlockBytes = 8192;
// Bodies and copies are gathered into writes of this size: few system calls,
// and memory that does not grow with the item.
constexpr std::size_t kWriteBytes = 64 * 1024;
// One MiB; used only by verify_package_chunks.
constexpr std::size_t kChunkReadBytes = std::size_t{1} << 20;

// Only tab and printable ASCII pass, so a header holding control or non-ASCII bytes is left out of
// the diagnostics line instead of being written to standard error.
bool printable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// status=206 Partial Content http_version=HTTP/1.1 resume_from=10 content_length=90 ...
std::string diagnostics_text(long status, const std::string& http_version, std::uint64_t resume_from,
                             const http::Headers& headers) {
  std::string out = "status=" + std::to_string(status) + " " + status_reason_phrase(status);
  // A response head without a version string is shown as HTTP/1.1.
  out += " http_version=" + (http_version.empty() ? std::string("HTTP/1.1") : http_version);
  out += " resume_from=" + std::to_string(resume_from);
  static constexpr std::pair<const char*, const char*> kShown[] = {
      {"content-encoding", "content_encoding"},
      {"content-length", "content_length"},
      {"transfer-encoding", "transfer_encoding"},
      {"content-range", "content_range"},
  };
  // Headers are looked up by lower-case name and shown under an underscore label; an absent or
  // unprintable header is left out, so content-length 90 adds " content_length=90".
  for (const auto& [name, label] : kShown) {
    auto value = http::find_header(headers, name);
    if (value && printable_header_value(*value)) out += std::string(" ") + label + "=" + *value;
  }
  return out;
}

// Lets unique_ptr free the OpenSSL context on every return path.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Declared ahead because Sha256::hex calls it before its definition.
std::string hex_digest(const unsigned char* digest, unsigned int length);

// A SHA-256 fed in pieces; unusable (hex() empty) when OpenSSL cannot make one.
class Sha256 {
 public:
  // When initialisation fails the context is dropped, making add a no-op and hex answer an empty
  // string.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool usable() const { return ctx_ != nullptr; }
  void add(std::string_view bytes) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  // Finalising releases the context, so a second call answers empty: each Sha256 yields one
  // digest.
  std::string hex() {
    if (!ctx_) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    ctx_.reset();
    return hex_digest(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// Feeds the first `length` bytes of a file to `sha`; false when they cannot
// all be read.
bool hash_prefix(platform::Env& env, const fs::path& file, std::uint64_t length, Sha256& sha) {
  // Used on resume so that the streaming digest covers the bytes already in the partial file as
  // well as the new body.
  auto opened = env.open_for_reading(file);
  if (!opened) return false;
  std::vector<char> block(kWriteBytes);
  while (length > 0) {
    auto n = (*opened)->read(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length)));
    // A read of zero bytes before `length` is reached means the file is shorter than claimed; that
    // counts as failure.
    if (!n || *n == 0) return false;
    sha.add(std::string_view(block.data(), *n));
    length -= *n;
  }
  return true;
}

// Each byte becomes two lower-case digits, high nibble first: 0xA3 becomes "a3", so a 32-byte
// SHA-256 gives 64 characters.
std::string hex_digest(const unsigned char* digest, unsigned int length) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Writes what it is given in pieces of kWriteBytes.
class BufferedWriter {
 public:
  explicit BufferedWriter(std::unique_ptr<platform::WritableFile> file) : file_(std::move(file)) {
    buffer_.reserve(kWriteBytes);
  }
  Status add(std::string_view bytes) {
    // Pieces collect while the buffer stays under kWriteBytes; otherwise the buffer is flushed
    // first so that bytes reach the file in order.
    if (buffer_.size() + bytes.size() < kWriteBytes) {
      buffer_.append(bytes);
      return ok();
    }
    if (auto st = flush(); !st) return st;
    // A piece of kWriteBytes or more bypasses the buffer. A smaller one starts a fresh buffer:
    // with 60 KiB buffered, a 10 KiB piece flushes the 60 KiB and is then buffered.
    if (bytes.size() >= kWriteBytes) return file_->append(bytes);
    buffer_.append(bytes);
    return ok();
  }
  Status flush() {
    if (buffer_.empty()) return ok();
    auto st = file_->append(buffer_);
    // The buffer is cleared even when the append failed, so those bytes are not written again.
    buffer_.clear();
    return st;
  }
  // Flushes and closes; the first failure is answered.
  Status finish() {
    auto flushed = flush();
    // Close is attempted even after a failed flush, so the file is not left open.
    auto closed = file_->close();
    if (!flushed) return flushed;
    return closed;
  }

 private:
  std::unique_ptr<platform::WritableFile> file_;
  std::string buffer_;
};

// One download; `may_restart` allows the one fresh download after a range
// request that was answered with a whole body of the wrong length.
Status download_once(platform::Env& env, const RuntimeUpdateClient& client, const DownloadArtifact& artifact,
                     const fs::path& destination, bool may_restart, std::string* sha256) {
  // Cleared first, so every failing return leaves the caller's digest empty.
  if (sha256) sha256->clear();
  const fs::path partial = partial_path_for(destination);
  if (partial.has_parent_path()) {
    if (auto made = env.create_folders(partial.parent_path()); !made) return fail(made.error());
  }

  std::uint64_t offset = 0;
  // Only a regular file's size counts as the resume offset; a missing path or a folder leaves it
  // at 0.
  if (auto info = env.file_info(partial); info && info->type == platform::FileType::kFile) offset = info->size;
  // A partial file longer than the item cannot be a prefix of it, so it is discarded and the
  // download starts over.
  if (offset > artifact.size_bytes) {
    (void)env.remove(partial);
    offset = 0;
  }
  if (offset > 0 && offset == artifact.size_bytes) {
    // Everything arrived already: asking for the bytes after the end would
    // only earn a 416. The content is checked before it is trusted.
    auto digest = file_sha256(env, partial);
    // The manifest digest is lower-cased because hex_digest writes lower-case digits. On a
    // mismatch the complete-looking file is deleted and fetched whole.
    if (digest && *digest == lower_ascii(artifact.sha256)) {
      if (auto moved = env.rename(partial, destination); !moved) {
        return fail("Failed to finalize payload file " + artifact.path + ": " + moved.error());
      }
      if (sha256) *sha256 = *digest;
      return ok();
    }
    (void)env.remove(partial);
    offset = 0;
  }

  http::Request request = client.get(artifact.url);
  request.range_from(offset);

  std::optional<http::ResponseHead> head;
  std::unique_ptr<BufferedWriter> out;
  std::string open_failure;
  std::string write_failure;
  std::string reason;
  // What the partial file holds once the body is written; reading stops
  // before it would pass the manifest's size: the rest can only be wrong,
  // and a body without end would otherwise fill the disk.
  std::uint64_t length = 0;
  bool too_long = false;
  // The digest of the partial file as it grows, when the caller wants it.
  std::optional<Sha256> sha;
  http::StreamCallbacks callbacks;
  callbacks.abort_reason = &reason;
  // Returning false from a callback stops the stream; the captured head later tells which failure
  // it was.
  callbacks.on_head = [&](const http::ResponseHead& h) {
    head = h;
    if (h.status >= 400 && h.status <= 599) return false;  // no body is wanted
    // Bytes are appended only when a resumed request was answered 206; a 200 carries the whole
    // body, so the partial file is truncated instead.
    const bool append = offset != 0 && h.status == 206;
    auto opened = env.open_for_writing(partial, append ? platform::WriteMode::kAppend : platform::WriteMode::kTruncate);
    if (!opened) {
      open_failure = (append ? "Failed to resume " : "Failed to create ") + artifact.path + ": " + opened.error();
      return false;
    }
    out = std::make_unique<BufferedWriter>(std::move(*opened));
    // The length count starts at the bytes already kept, so the size limit applies to the whole
    // file and not only to the new body.
    length = append ? offset : 0;
    if (sha256) {
      sha.emplace();
      // If the kept prefix cannot be hashed the digest is dropped, so no digest is reported and
      // the caller reads the finished file itself.
      if (append && !hash_prefix(env, partial, offset, *sha)) sha.reset();
    }
    return true;
  };
  callbacks.on_data = [&](std::string_view piece) {
    if (!out) return false;
    // Comparing against the room left avoids overflow in length + size. length never passes
    // size_bytes, so the subtraction cannot wrap: with size 100, length 90 and a 20-byte piece, 20
    // > 10 marks the body too long.
    if (piece.size() > artifact.size_bytes - length) {
      too_long = true;
      reason = "the body is longer than " + std::to_string(artifact.size_bytes) + " bytes";
      return false;
    }
    length += piece.size();
    if (sha) sha->add(piece);
    if (auto written = out->add(piece); !written) {
      write_failure = written.error();
      reason = write_failure;
      return false;
    }
    return true;
  };

  auto sent = http::stream(request, callbacks);
  // The writer is finished whether or not the stream succeeded, so buffered bytes reach the
  // partial file and a broken download can resume from them.
  Status finished = out ? out->finish() : ok();
  // The checks run in a fixed order: open failure, no head, error status, over-long body, body
  // error, and then the final length.
  if (!open_failure.empty()) return fail(open_failure);
  // Without a head the transport's error is given, or "no answer" when the stream reported
  // success.
  if (!head) return fail("Failed to download " + artifact.path + ": " + (sent ? "no answer" : sent.error()));
  if (head->status >= 400 && head->status <= 599) {
    return fail("Failed to download " + artifact.path + ": HTTP status " + std::to_string(head->status) + " " +
                status_reason_phrase(head->status));
  }
  if (too_long) {
    // Its bytes came from an answer that is not the file: nothing to resume.
    (void)env.remove(partial);
    // Only a range request answered with a whole body may restart. The retry passes false, so
    // there is at most one fresh download.
    if (offset != 0 && head->status != 206 && may_restart) {
      return download_once(env, client, artifact, destination, false, sha256);
    }
    return fail("Payload file " + artifact.path + " size mismatch: expected " + std::to_string(artifact.size_bytes) +
                " bytes, got more");
  }
  std::string body_error;
  // A stream error takes precedence over a flush or close error from finish.
  if (!sent) {
    body_error = sent.error();
  } else if (!finished) {
    body_error = finished.error();
  }
  if (!body_error.empty()) {
    std::string text = "Failed to read download body for " + artifact.path + ": " + body_error + "; " +
                       diagnostics_text(head->status, head->http_version, offset, head->headers);
    std::fprintf(stderr, "[runtime-update] %s\n", text.c_str());
    return fail(std::move(text));
  }

  // The file's real size is taken from the disk rather than from the byte count kept during the
  // stream.
  auto info = env.file_info(partial);
  if (!info) return fail("Failed to stat partial payload file " + artifact.path + ": " + info.error());
  if (info->type != platform::FileType::kFile) {
    return fail("Failed to stat partial payload file " + artifact.path + ": not a regular file");
  }
  // Only an exact length counts as complete; the rename then replaces the destination.
  if (info->size == artifact.size_bytes) {
    if (auto moved = env.rename(partial, destination); !moved) {
      return fail("Failed to finalize payload file " + artifact.path + ": " + moved.error());
    }
    // The digest is reported only when it was kept through the whole body and OpenSSL could
    // produce it.
    if (sha256 && sha && sha->usable()) *sha256 = sha->hex();
    return ok();
  }
  // A short or long whole body sent in answer to a range request is discarded and fetched once
  // more from the start.
  if (offset != 0 && head->status != 206 && may_restart) {
    (void)env.remove(partial);
    return download_once(env, client, artifact, destination, false, sha256);
  }
  return fail("Payload file " + artifact.path + " size mismatch: expected " + std::to_string(artifact.size_bytes) +
              " bytes, got " + std::to_string(info->size));
}

}  // namespace

std::string status_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes that are not listed fall through to this text, which diagnostics_text then shows
    // as-is.
    default: return "<unknown status code>";
  }
}

fs::path partial_path_for(const fs::path& destination) {
  fs::path name = destination.filename();
  // For example "/a/lib.so" gives "/a/lib.so.partial", and "/a/" gives
  // "/a/payload.partial.partial".
  std::string stem = name.empty() ? std::string("payload.partial") : to_utf8_lossy(name.string());
  return destination.parent_path() / (stem + ".partial");
}

Status download_payload_file(platform::Env& env, const RuntimeUpdateClient& client, const DownloadArtifact& artifact,
                             const fs::path& destination, std::string* sha256) {
  // The top-level call is the only one allowed to restart.
  return download_once(env, client, artifact, destination, true, sha256);
}

Result<std::string> file_sha256(platform::Env& env, const fs::path& path) {
  auto opened = env.open_for_reading(path);
  if (!opened) return fail("Failed to open " + shown(path) + ": " + opened.error());
  // Uses its own context rather than Sha256, so a missing SHA-256 becomes an error text instead of
  // an empty digest.
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  char block[kDigestBlockBytes];
  for (;;) {
    auto n = (*opened)->read(block, sizeof block);
    // A read failure is answered with the system text alone.
    if (!n) return fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block, *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_digest(digest, length);
}

Status verify_downloaded_artifact(platform::Env& env, const fs::path& path, const DownloadArtifact& artifact,
                                  std::string_view known_sha256) {
  auto info = env.target_info(path);
  if (!info) return fail("Failed to stat downloaded artifact " + artifact.path + ": " + info.error());
  if (info->type == platform::FileType::kNone) {
    return fail("Failed to stat downloaded artifact " + artifact.path + ": No such file or directory (os error 2)");
  }
  // Length is checked before the digest, so a wrong-sized file is never hashed.
  if (info->size != artifact.size_bytes) {
    return fail("Downloaded artifact " + artifact.path + " size mismatch: expected " +
                std::to_string(artifact.size_bytes) + ", got " + std::to_string(info->size));
  }
  // A non-empty known digest is taken as the file's digest without reading the file.
  auto digest = known_sha256.empty() ? file_sha256(env, path) : Result<std::string>(std::string(known_sha256));
  if (!digest) return fail(digest.error());
  if (*digest != lower_ascii(artifact.sha256)) {
    return fail("Downloaded artifact " + artifact.path + " hash mismatch: expected " + artifact.sha256 + ", got " +
                *digest);
  }
  return ok();
}

DownloadArtifact artifact_from_chunk(const PayloadPackageChunk& chunk) {
  return DownloadArtifact{chunk.path, chunk.sha256, chunk.url, chunk.size_bytes};
}

DownloadArtifact artifact_from_file(const PayloadManifestFile& file) {
  return DownloadArtifact{file.path, file.sha256, file.url, file.size_bytes};
}

Result<fs::path> fetch_package_chunk(platform::Env& env, const fs::path& work_folder, const PayloadPackageChunk& chunk,
                                     const RuntimeUpdateClient& client, std::vector<std::string>& downloaded,
                                     const shell_events::ShellEvents& progress) {
  // The manifest path is run through the layout's path rule before it is joined to work_folder;
  // the rule's error text is passed on unchanged.
  auto relative = runtime_layout::sanitize_relative_payload_path(chunk.path);
  if (!relative) return fail(relative.error());
  fs::path chunk_file = work_folder / *relative;
  if (chunk_file.has_parent_path()) {
    if (auto made = env.create_folders(chunk_file.parent_path()); !made) {
      return fail("Failed to create package chunk directory " + shown(chunk_file.parent_path()) + ": " + made.error());
    }
  }
  DownloadArtifact artifact = artifact_from_chunk(chunk);
  progress.startup_step("runtime-update-stage", "active", "Updating runtime payload", "Downloading " + chunk.path);
  std::string digest;
  // The streamed digest goes straight to verification; when it is empty, verification reads the
  // file itself.
  if (auto got = download_payload_file(env, client, artifact, chunk_file, &digest); !got) return fail(got.error());
  if (auto checked = verify_downloaded_artifact(env, chunk_file, artifact, digest); !checked) {
    return fail(checked.error());
  }
  // A chunk's path is recorded only after it passed both the download and the check.
  downloaded.push_back(chunk.path);
  return chunk_file;
}

Status assemble_package_archive(platform::Env& env, const std::vector<fs::path>& chunk_files, const fs::path& archive,
                                std::uint64_t expected_size, const std::string& expected_sha256) {
  auto created = env.open_for_writing(archive, platform::WriteMode::kTruncate);
  if (!created) return fail("Failed to create archive " + shown(archive) + ": " + created.error());
  BufferedWriter out(std::move(*created));
  // The archive's digest is taken from the bytes on their way in: the
  // archive need not be read back.
  Sha256 sha;
  std::vector<char> block(kWriteBytes);
  for (const auto& chunk : chunk_files) {
    auto opened = env.open_for_reading(chunk);
    if (!opened) {
      (void)out.finish();
      return fail("Failed to open chunk " + shown(chunk) + ": " + opened.error());
    }
    for (;;) {
      auto n = (*opened)->read(block.data(), block.size());
      if (!n) {
        (void)out.finish();
        return fail("Failed to append chunk " + shown(chunk) + ": " + n.error());
      }
      if (*n == 0) break;
      sha.add(std::string_view(block.data(), *n));
      if (auto written = out.add(std::string_view(block.data(), *n)); !written) {
        (void)out.finish();
        return fail("Failed to append chunk " + shown(chunk) + ": " + written.error());
      }
    }
  }
  if (auto done = out.finish(); !done) {
    // A failure to finish is blamed on the last chunk, or on the archive when there were no
    // chunks.
    std::string last = chunk_files.empty() ? shown(archive) : shown(chunk_files.back());
    return fail("Failed to append chunk " + last + ": " + done.error());
  }
  auto info = env.file_info(archive);
  if (!info) return fail("Failed to stat archive " + shown(archive) + ": " + info.error());
  if (info->size != expected_size) {
    return fail("Payload archive size mismatch: expected " + std::to_string(expected_size) + ", got " +
                std::to_string(info->size));
  }
  // If the streaming digest was unavailable, the archive is read back instead.
  auto digest = sha.usable() ? Result<std::string>(sha.hex()) : file_sha256(env, archive);
  if (!digest) return fail(digest.error());
  if (*digest != lower_ascii(expected_sha256)) {
    return fail("Payload archive hash mismatch: expected " + expected_sha256 + ", got " + *digest);
  }
  return ok();
}

Status verify_package_chunks(platform::Env& env, const std::vector<fs::path>& chunk_files, std::uint64_t expected_size,
                             const std::string& expected_sha256) {
  // Nothing is written here, so there is no file to read back: an unusable digest is reported as
  // an error.
  Sha256 sha;
  std::uint64_t size = 0;
  // Large reads: the chunks were just written and are mostly in the page
  // cache, so this pass costs little more than the digest itself.
  std::vector<char> block(kChunkReadBytes);
  for (const auto& chunk : chunk_files) {
    auto opened = env.open_for_reading(chunk);
    if (!opened) return fail("Failed to open chunk " + shown(chunk) + ": " + opened.error());
    for (;;) {
      auto n = (*opened)->read(block.data(), block.size());
      if (!n) return fail("Failed to read chunk " + shown(chunk) + ": " + n.error());
      if (*n == 0) break;
      sha.add(std::string_view(block.data(), *n));
      size += *n;
    }
  }
  // Length is compared before the digest is finalised.
  if (size != expected_size) {
    return fail("Payload archive size mismatch: expected " + std::to_string(expected_size) + ", got " +
                std::to_string(size));
  }
  if (!sha.usable()) return fail("Failed to hash payload archive: no SHA-256 digest is available");
  const std::string digest = sha.hex();
  if (digest != lower_ascii(expected_sha256)) {
    return fail("Payload archive hash mismatch: expected " + expected_sha256 + ", got " + digest);
  }
  return ok();
}

}  // namespace marrowby::payload_updater
