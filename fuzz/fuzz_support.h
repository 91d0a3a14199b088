#pragma once
// What the fuzz targets share: a check that stops the run on a broken
// property, and a scratch folder for the readers that take files.
//
// Each target defines LLVMFuzzerTestOneInput. Built with clang and
// -fsanitize=fuzzer it is a libFuzzer program; built with any other compiler
// it is linked with replay_main.cpp and runs the files it is given once each.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace marrowby::fuzz {

// Aborts with `what` when `ok` is false, so that the fuzzer keeps the input
// and the replay fails.
void require(bool ok, std::string_view what);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under the system's temporary folder, made on first
// use and removed (with all it holds) when the process ends normally.
const std::filesystem::path& scratch_folder(platform::Env& env);

// Lists every path below `root` (links not followed), sorted.
std::vector<std::string> tree_listing(platform::Env& env, const std::filesystem::path& root);

}  // namespace marrowby::fuzz
