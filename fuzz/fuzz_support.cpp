/*
 * Shared helpers for the fuzz targets. require aborts on a broken property. scratch_folder makes
 * one folder per process under TMPDIR (or /tmp) on its first call and removes it through a static
 * destructor at normal exit. tree_listing walks a tree with an explicit stack.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace marrowby::fuzz {

void require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {

struct Scratch {
  platform::Env* env = nullptr;
  std::filesystem::path path;
  ~Scratch() {
    if (env && !path.empty()) (void)env->remove_tree(path);
  }
};

}  // namespace

const std::filesystem::path& scratch_folder(platform::Env& env) {
  // The initialiser runs only on the first call, so the env passed then is kept and must outlive
  // static destruction.
  static Scratch scratch = [&] {
    Scratch s;
    s.env = &env;
    const std::filesystem::path base = env.var("TMPDIR").value_or("/tmp");
    s.path = base / ("marrowby-fuzz-" + std::to_string(env.process_id()));
    (void)env.remove_tree(s.path);
    require(env.create_folders(s.path).has_value(), "the scratch folder can be made");
    return s;
  }();
  return scratch.path;
}

std::vector<std::string> tree_listing(platform::Env& env, const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::vector<std::filesystem::path> pending{root};
  while (!pending.empty()) {
    const std::filesystem::path folder = pending.back();
    pending.pop_back();
    auto entries = env.list_folder(folder);
    // A folder that cannot be listed is skipped silently.
    if (!entries) continue;
    for (const auto& entry : *entries) {
      const std::filesystem::path p = folder / entry.name;
      out.push_back(p.lexically_relative(root).generic_string());
      // Only entries typed kFolder are descended into.
      if (entry.type == platform::FileType::kFolder) pending.push_back(p);
    }
  }
  // Sorting makes the result independent of stack and listing order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace marrowby::fuzz
