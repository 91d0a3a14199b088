#pragma once
// libarchive, loaded when an archive is first read or written rather than
// linked: a start of the shell that installs nothing and exports nothing
// never needs it, nor the libraries it brings (acl, ...).
#include <archive.h>
#include <archive_entry.h>

#include "support/result.h"

namespace marrowby::archive {

// The functions of libarchive that the shell calls, each under the name it
// has in libarchive less the "archive_" prefix.
#define MARROWBY_LIBARCHIVE_FUNCTIONS(X) \
  X(set_error)                           \
  X(error_string)                        \
  X(filter_code)                         \
  X(read_new)                            \
  X(read_support_filter_gzip)            \
  X(read_support_format_tar)             \
  X(read_open)                           \
  X(read_next_header)                    \
  X(read_data)                           \
  X(read_free)                           \
  X(write_new)                           \
  X(write_set_format_zip)                \
  X(write_set_options)                   \
  X(write_set_bytes_per_block)           \
  X(write_set_bytes_in_last_block)       \
  X(write_open2)                         \
  X(write_header)                        \
  X(write_data)                          \
  X(write_close)                         \
  X(write_free)                          \
  X(entry_new)                           \
  X(entry_free)                          \
  X(entry_pathname)                      \
  X(entry_hardlink)                      \
  X(entry_symlink)                       \
  X(entry_filetype)                      \
  X(entry_perm)                          \
  X(entry_mtime_is_set)                  \
  X(entry_mtime)                         \
  X(entry_mtime_nsec)                    \
  X(entry_size_is_set)                   \
  X(entry_size)                          \
  X(entry_set_pathname)                  \
  X(entry_set_filetype)                  \
  X(entry_set_perm)                      \
  X(entry_set_size)                      \
  X(entry_set_mtime)

struct Libarchive {
#define MARROWBY_LIBARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  MARROWBY_LIBARCHIVE_FUNCTIONS(MARROWBY_LIBARCHIVE_MEMBER)
#undef MARROWBY_LIBARCHIVE_MEMBER
};

// The system's libarchive, loaded by the first call in the process; every
// later call answers the same. Any thread may call it. Error, every time
// once it failed: "Failed to load libarchive: <the loader's reason>", or
// "... <library> does not define archive_<name>".
Result<const Libarchive*> libarchive();

}  // namespace marrowby::archive
