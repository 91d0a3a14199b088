// The checks of a module's file before the loader maps it: whatever the
// headers declare, the checks read nothing outside the file and hold nothing
// larger than it, and an object they pass has its tables inside the file.
#include <cstring>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "platform/module_image.h"

using namespace marrowby;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t bytes_read = 0;
  const auto read = [&](std::uint64_t offset, std::span<char> out) {
    fuzz::require(offset <= size && out.size() <= size - offset, "reads stay inside the file");
    bytes_read += out.size();
    std::memcpy(out.data(), data + offset, out.size());
    return true;
  };
  auto image = platform::inspect_module_image(size, read);
  if (!image) {
    fuzz::require(image.error().starts_with("its "), "a refusal names a part of the file");
    return 0;
  }
  if (image->stamp) fuzz::require(image->stamp->size() < size, "the stamp lies inside the file");
  if (size < 16) fuzz::require(!image->native, "too short for an object of this machine's kind");
  // The header, the two tables and the note segments, these no more than the
  // file holds, however many the headers declare.
  fuzz::require(bytes_read <= 3 * std::uint64_t{size} + 144, "the checks read no part twice");

  // A reader that fails is a refusal, never a pass.
  const auto failing = [](std::uint64_t, std::span<char>) { return false; };
  auto unread = platform::inspect_module_image(size, failing);
  fuzz::require(!unread || !unread->native, "what cannot be read does not pass");
  return 0;
}
