// The payload archive extractor fed gzip tar bytes, as one file and as chunk
// files, into a folder of its own. Whatever the archive holds, nothing may
// land outside that folder, and no symbolic link may be left behind.
//
// Input: tar bytes, which are gzip-compressed here so that the fuzzer works
// on the tar headers; input that already starts with the gzip magic is
// written as it is, to reach the decompressor too. Inputs of odd length are
// split into two chunk files.
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload_updater/archive_extract.h"
#include "platform/env.h"

using namespace marrowby;
namespace fs = std::filesystem;

namespace {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  fuzz::require(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
                "zlib starts a gzip stream");
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  fuzz::require(rc == Z_STREAM_END, "zlib compresses the input in one go");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::PosixEnv env;
  const fs::path& scratch = fuzz::scratch_folder(env);
  const fs::path root = scratch / "case";
  const fs::path destination = root / "payload";
  const fs::path archive = root / "package.tar.gz";
  fuzz::require(env.remove_tree(root).has_value(), "the previous case is removed");
  fuzz::require(env.create_folders(destination).has_value(), "the destination can be made");

  const std::string_view input = fuzz::as_text(data, size);
  const std::string bytes = input.starts_with("\x1f\x8b") ? std::string(input) : gzip(input);
  std::vector<std::string> expected_outside = {"package.tar.gz", "payload"};
  if (size % 2 == 0) {
    fuzz::require(env.write_file(archive, bytes).has_value(), "the archive can be written");
    (void)payload_updater::extract_payload_archive(env, archive, destination);
  } else {
    const std::size_t half = bytes.size() / 2;
    const std::vector<fs::path> chunks = {root / "chunk-0", root / "chunk-1"};
    fuzz::require(env.write_file(chunks[0], std::string_view(bytes).substr(0, half)).has_value() &&
                      env.write_file(chunks[1], std::string_view(bytes).substr(half)).has_value(),
                  "the chunks can be written");
    payload_updater::WrittenDigests written;
    (void)payload_updater::extract_package_chunks(env, chunks, archive, destination, &written);
    for (const auto& [target, digest] : written) {
      fuzz::require(fs::path(target).lexically_relative(destination).string().rfind("..", 0) != 0,
                    "every file written lies in the destination");
      fuzz::require(digest.size() == 64, "every file written has its SHA-256");
    }
    expected_outside = {"chunk-0", "chunk-1", "payload"};
  }

  // Nothing beside the destination, nothing beside the case folder.
  auto beside = env.list_folder(root);
  fuzz::require(beside.has_value(), "the case folder can be listed");
  std::vector<std::string> names;
  for (const auto& entry : *beside) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  fuzz::require(names == expected_outside, "nothing lands beside the destination");
  auto in_scratch = env.list_folder(scratch);
  fuzz::require(in_scratch && in_scratch->size() == 1 && in_scratch->front().name == "case",
                "nothing lands above the destination");
  for (const std::string& entry : fuzz::tree_listing(env, destination)) {
    auto info = env.file_info(destination / entry);
    fuzz::require(info && (info->type == platform::FileType::kFile || info->type == platform::FileType::kFolder),
                  "only files and folders are left in the destination");
  }
  return 0;
}
