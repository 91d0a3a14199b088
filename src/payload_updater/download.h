#pragma once
// Fetching the items of a verified payload manifest (whole files and the
// chunks of package archives), resuming a download from the partial file left
// beside its destination, checking an item's length and SHA-256 digest, and
// joining a package's chunk files into its archive.
//
// Everything here is blocking disk and network work on the caller's thread,
// through the door and the update client it is handed; nothing takes a lock
// (the updater admits one update or repair at a time). Bodies, copies and
// digests stream through small buffers, so memory use does not grow with an
// item's size. Nothing retries except the one fresh download described at
// download_payload_file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "payload_updater/manifest.h"
#include "payload_updater/update_client.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "support/result.h"

namespace marrowby::payload_updater {

// One item to fetch.
struct DownloadArtifact {
  std::string path;    // as the manifest gives it: for messages and progress, never a file name
  std::string sha256;  // hexadecimal; compared after lower-casing
  std::string url;
  std::uint64_t size_bytes = 0;

  bool operator==(const DownloadArtifact&) const = default;
};

// The partial file of a destination: its sibling named after its last
// component (invalid UTF-8 replaced) with ".partial" appended;
// "payload.partial.partial" for a destination without a last component.
std::filesystem::path partial_path_for(const std::filesystem::path& destination);

// Fetches the artifact into `destination` through its partial file:
//  - the partial file's folder is made (failure: the system's text alone);
//  - a partial file longer than size_bytes is deleted; one exactly size_bytes
//    long is complete already and becomes the destination without a request;
//    a shorter non-empty one is resumed with "Range: bytes={length}-";
//  - a transport failure or a status from 400 to 599: "Failed to download
//    {path}: {error}" (partial file untouched);
//  - a 206 answer to a range request is appended ("Failed to resume {path}:
//    {error}" when the file cannot be opened), any other answer replaces the
//    partial file ("Failed to create {path}: {error}");
//  - a body that cannot be read or written: "Failed to read download body for
//    {path}: {error}; {diagnostics}", also written to standard error as
//    "[runtime-update] {text}"; what arrived stays for the next call;
//  - the partial file's length must then be size_bytes, and it is renamed
//    over the destination ("Failed to stat partial payload file {path}:
//    {error}", "Failed to finalize payload file {path}: {error}");
//  - reading stops as soon as the partial file would pass size_bytes: the
//    partial file is deleted and the call fails with "Payload file {path}
//    size mismatch: expected {n} bytes, got more" (or, for a range request
//    answered without 206, starts once more from the start as below), so an
//    endless or over-long body never costs more than size_bytes of disk;
//  - a range request answered without 206 whose length comes out wrong is
//    deleted and fetched once more from the start; otherwise a wrong length
//    is "Payload file {path} size mismatch: expected {n} bytes, got {m}" and
//    the partial file stays.
// The digest is not checked here. When `sha256` is given it receives the
// SHA-256 of the finished file (lower-case hexadecimal), taken from the body
// as it streamed in (a resumed file's earlier bytes read once), so that the
// caller need not read the file again; it is left empty on failure or when
// the digest could not be taken that way.
Status download_payload_file(platform::Env& env, const RuntimeUpdateClient& client, const DownloadArtifact& artifact,
                             const std::filesystem::path& destination, std::string* sha256 = nullptr);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read in blocks
// of 8192 bytes. Errors: "Failed to open {path}: {error}", or a read's system
// text alone.
Result<std::string> file_sha256(platform::Env& env, const std::filesystem::path& path);

// Checks a downloaded item's length, then its digest:
//   "Failed to stat downloaded artifact {path}: {error}"
//   "Downloaded artifact {path} size mismatch: expected {n}, got {m}"
//   "Downloaded artifact {path} hash mismatch: expected {sha256 as given}, got {digest}"
// A non-empty `known_sha256` (what download_payload_file reported) is the
// file's digest: the file is then not read again.
Status verify_downloaded_artifact(platform::Env& env, const std::filesystem::path& path,
                                  const DownloadArtifact& artifact, std::string_view known_sha256 = {});

DownloadArtifact artifact_from_chunk(const PayloadPackageChunk& chunk);
DownloadArtifact artifact_from_file(const PayloadManifestFile& file);

// Downloads one chunk into work_folder/<its relative path> and verifies it;
// appends the chunk's manifest path to `downloaded` and answers the chunk
// file. Before the download `progress` is sent the step
// "runtime-update-stage" "active" "Updating runtime payload" with detail
// "Downloading {path}" (a silent ShellEvents sends nothing). Errors: the
// path rule's text, "Failed to create package chunk directory {folder}:
// {error}", and the texts of download_payload_file and
// verify_downloaded_artifact.
Result<std::filesystem::path> fetch_package_chunk(platform::Env& env, const std::filesystem::path& work_folder,
                                                  const PayloadPackageChunk& chunk, const RuntimeUpdateClient& client,
                                                  std::vector<std::string>& downloaded,
                                                  const shell_events::ShellEvents& progress);

// Writes the chunk files, in order, into `archive` (created or truncated) and
// checks the result's length and digest:
//   "Failed to create archive {archive}: {error}"
//   "Failed to open chunk {chunk}: {error}", "Failed to append chunk {chunk}: {error}"
//   "Failed to stat archive {archive}: {error}"
//   "Payload archive size mismatch: expected {n}, got {m}"
//   "Payload archive hash mismatch: expected {sha256 as given}, got {digest}"
// Neither the chunk files nor the archive are removed.
Status assemble_package_archive(platform::Env& env, const std::vector<std::filesystem::path>& chunk_files,
                                const std::filesystem::path& archive, std::uint64_t expected_size,
                                const std::string& expected_sha256);

// Checks that the chunk files, read one after the other, are the package
// archive: `expected_size` bytes whose digest is `expected_sha256`, as
// assemble_package_archive does, without writing the archive anywhere (the
// update unpacks straight from the chunks once they pass):
//   "Failed to open chunk {chunk}: {error}", "Failed to read chunk {chunk}: {error}"
//   "Payload archive size mismatch: expected {n}, got {m}"
//   "Payload archive hash mismatch: expected {sha256 as given}, got {digest}"
Status verify_package_chunks(platform::Env& env, const std::vector<std::filesystem::path>& chunk_files,
                             std::uint64_t expected_size, const std::string& expected_sha256);

// The usual reason phrase of an HTTP status ("Partial Content"), or
// "<unknown status code>".
std::string status_reason_phrase(long status);

}  // namespace marrowby::payload_updater
