#pragma once
// The start-up page as compiled into the executable: every file of the page's
// build, Brotli-compressed, with the content-security-policy hash sources of
// its scripts. The definitions are generated at build time from the built page
// (frontend/, library `frontend_assets`); this header is their contract.
#include <cstddef>
#include <span>
#include <string_view>

namespace marrowby::app_context {

struct PageFile {
  std::string_view path;        // request path, beginning with "/": "/index.html"
  const unsigned char* stored;  // a Brotli stream (RFC 7932) of the file's bytes
  std::size_t stored_size;
  std::size_t size;       // length of the file after decompression
  std::string_view mime;  // content type by the file's extension
};

// Every built file, ordered by path.
std::span<const PageFile> page_files();

// One "'sha256-<base64>'" source per script file of the page, computed over the
// script's decompressed bytes, ordered by the script's path.
std::span<const std::string_view> page_script_hashes();

}  // namespace marrowby::app_context
