// The fuzz targets as plain programs: each argument is an input file, or a
// folder whose files (sorted by name) are inputs, and each input is run once.
// A broken property or a sanitizer report ends the program, so a corpus
// replay fails on any input that brings a fixed fault back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  marrowby::platform::PosixEnv env;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    auto info = env.target_info(arg);
    if (!info) {
      std::fprintf(stderr, "Failed to read the input %s: %s\n", argv[i], info.error().c_str());
      return 1;
    }
    if (info->type != marrowby::platform::FileType::kFolder) {
      inputs.push_back(arg);
      continue;
    }
    auto entries = env.list_folder(arg);
    if (!entries) {
      std::fprintf(stderr, "Failed to list the inputs in %s: %s\n", argv[i], entries.error().c_str());
      return 1;
    }
    std::vector<std::filesystem::path> found;
    for (const auto& entry : *entries)
      if (entry.type == marrowby::platform::FileType::kFile) found.push_back(arg / entry.name);
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "Failed to replay: no inputs given\n");
    return 1;
  }
  for (const auto& input : inputs) {
    auto bytes = env.read_file(input);
    if (!bytes) {
      std::fprintf(stderr, "Failed to read the input %s: %s\n", input.c_str(), bytes.error().c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
