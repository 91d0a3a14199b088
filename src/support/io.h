#pragma once
// File helpers with error texts. An I/O error text is the operating system's
// description of the failure followed by " (os error N)".
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby {

namespace fs = std::filesystem;

// The text for an errno value, e.g. "No such file or directory (os error 2)".
std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

// Reads the whole file as bytes.
Result<std::string> read_file(const fs::path& path);

// Reads the whole file and checks that it is valid UTF-8; otherwise the error
// is "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const fs::path& path);

// Creates or truncates the file and writes the bytes (no temporary file).
Status write_file(const fs::path& path, std::string_view bytes);

// Writes the bytes to `tmp` (created or truncated), then renames it over `path`.
Status write_file_via(const fs::path& path, const fs::path& tmp, std::string_view bytes);

// write_file_via with the sibling "<name>.tmp".
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// Creates the folder and all missing parents.
Status create_dirs(const fs::path& dir);

}  // namespace marrowby
