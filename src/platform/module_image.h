#pragma once
// What LoadableModule::load makes sure of in a module's file before the
// system's loader maps it.
//
// The loader maps a module's segments straight from its file, and the first
// touch of a mapped page that lies past the file's end kills the process
// (SIGBUS): a module cut short by an interrupted copy or a full disk would
// take the shell down with it instead of failing to load. So everything the
// file's headers place in the file must lie inside it: the header, the table
// of segments, every segment's bytes in the file, the table of sections and
// every section's bytes in the file.
//
// Only a file of this machine's kind of object (an ELF file of its word size
// and byte order) is looked into. Anything else is left to the loader, which
// reads such a file's header without mapping it and refuses it with its own
// reason ("file too short", "invalid ELF header", "wrong ELF class: ...").
//
// The checks also read the module's stamp (MARROWBY_MODULE_STAMP in
// loadable_module.h), so that its builder can be told before any of its code
// runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "support/result.h"

namespace marrowby::platform {

// Fills `out` with the file's bytes from `offset` on; false when it cannot
// (the file is shorter, or reading failed).
using ModuleImageReader = std::function<bool(std::uint64_t offset, std::span<char> out)>;

struct ModuleImage {
  // An object of this machine's kind, whose checks all passed. False: a file
  // of another kind, which only the loader judges.
  bool native = false;
  // The stamp it carries, if any.
  std::optional<std::string> stamp;
};

// The checks above on a file of `size` bytes read through `read`. Errors name
// what lies outside the file, e.g. "its LOAD segment (program header 3: 3056
// bytes at offset 108424) lies outside the file (65536 bytes)", "its section
// header table (37 headers of 64 bytes at offset 690680) lies outside the file
// (65536 bytes)", "its program headers are 32 bytes each, not 56", or "its
// <part> cannot be read".
Result<ModuleImage> inspect_module_image(std::uint64_t size, const ModuleImageReader& read);

}  // namespace marrowby::platform
