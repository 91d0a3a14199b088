#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

class LoadableModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowby-modules-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The sample module and its library lie beside the test binary.
  static fs::path beside_tests(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

  fs::path dir_;
};

TEST_F(LoadableModuleTest, FindsTheModuleBesideTheExecutableOrInTheInstalledLibFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;    // relative to the test folder
    std::vector<std::string> folders;  // relative
    std::string found;                 // relative; empty: not found
  };
  const std::vector<Case> cases = {
      {"a build tree", {"build/m.so"}, {}, "build/m.so"},
      {"an installation", {"v/lib/marrowby-desktop/m.so"}, {}, "v/lib/marrowby-desktop/m.so"},
      {"beside the executable wins", {"v/bin/m.so", "v/lib/marrowby-desktop/m.so"}, {}, "v/bin/m.so"},
      {"a folder is no module", {}, {"v/bin/m.so", "v/lib/marrowby-desktop/m.so"}, ""},
      {"nowhere", {"v/lib/m.so", "v/m.so"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / c.name;
    for (const auto& f : c.files) {
      ASSERT_TRUE(testkit::create_folders((root / f).parent_path()));
      ASSERT_TRUE(testkit::write_file(root / f, "x"));
    }
    for (const auto& f : c.folders) ASSERT_TRUE(testkit::create_folders(root / f));
    testkit::FakeEnv env;
    const fs::path exe_dir = c.name == "a build tree" ? root / "build" : root / "v" / "bin";
    env.set_executable_path(exe_dir / "marrowby-desktop");
    auto found = find_shipped_module(env, "m.so");
    if (c.found.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "m.so is neither beside the executable (" + exe_dir.string() + ") nor in " +
                                   (root / "v" / "lib" / "marrowby-desktop").string());
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, root / c.found);
    }
  }
}

TEST_F(LoadableModuleTest, LoadsAModuleAndFindsItsSymbols) {
  const fs::path path = beside_tests("loadable_module_sample.so");
  auto module = LoadableModule::load(path);
  ASSERT_TRUE(module) << module.error();
  auto symbol = module->symbol("loadable_module_sample_value");
  ASSERT_TRUE(symbol) << symbol.error();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*symbol)(), 42);

  auto missing = module->symbol("no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), path.string() + " does not define no_such_symbol");
  // The module's symbols stay its own: nothing else resolves against them.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "loadable_module_sample_value"), nullptr);
}

TEST_F(LoadableModuleTest, ABrokenOrMissingModuleIsAnErrorNamingWhy) {
  const fs::path broken = beside_tests("loadable_module_broken.so");
  const fs::path unresolved = beside_tests("loadable_module_unresolved.so");
  const fs::path not_elf = dir_ / "text.so";
  ASSERT_TRUE(testkit::write_file(not_elf, "not a shared object"));

  struct Case {
    fs::path path;
    std::string error;
  };
  // A pipe in a module's place would block a reader until a writer came.
  const fs::path pipe = dir_ / "pipe.so";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.so";
  ASSERT_TRUE(testkit::create_folders(folder));
  // Cut inside the first page of its first segment.
  const fs::path cut = dir_ / "cut.so";
  auto sample = testkit::read_file(beside_tests("loadable_module_sample.so"));
  ASSERT_TRUE(sample);
  ASSERT_TRUE(testkit::write_file(cut, sample->substr(0, 1024)));

  const std::vector<Case> cases = {
      {broken,
       broken.string() + ": loadable_module_absent.so: cannot open shared object file: No such file or directory"},
      {unresolved, unresolved.string() + ": undefined symbol: loadable_module_absent_value"},
      {dir_ / "missing.so",
       (dir_ / "missing.so").string() + ": cannot open shared object file: No such file or directory"},
      {not_elf, not_elf.string() + ": file too short"},
      {"relative.so", "relative.so is not an absolute path"},
      {pipe, pipe.string() + " is not a regular file"},
      {folder, folder.string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto module = LoadableModule::load(c.path);
    ASSERT_FALSE(module) << c.path;
    EXPECT_EQ(module.error(), c.error);
  }
  auto damaged = LoadableModule::load(cut);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with(cut.string() + " is damaged: its ")) << damaged.error();
  EXPECT_TRUE(damaged.error().ends_with(" lies outside the file (1024 bytes)")) << damaged.error();
}

// The stamp is read from the file and judged before the loader maps it: a
// refused module runs none of its code, not even its initialisation.
TEST_F(LoadableModuleTest, AModuleRefusedByItsStampRunsNoneOfItsCode) {
  // A copy of its own: a module already loaded by another test would not
  // run its initialisation again.
  const fs::path stamped = dir_ / "stamped.so";
  fs::copy_file(beside_tests("loadable_module_stamped.so"), stamped);
  ::unsetenv("LOADABLE_MODULE_STAMPED_RAN");
  const fs::path plain = beside_tests("loadable_module_sample.so");
  std::vector<std::optional<std::string>> seen;
  const auto refuse = [&seen](const std::optional<std::string>& stamp) -> Status {
    seen.push_back(stamp);
    return fail(std::string("refused"));
  };
  const auto admit = [&seen](const std::optional<std::string>& stamp) -> Status {
    seen.push_back(stamp);
    return ok();
  };

  auto refused = LoadableModule::load(stamped, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(::getenv("LOADABLE_MODULE_STAMPED_RAN"), nullptr);

  auto unstamped = LoadableModule::load(plain, admit);
  ASSERT_TRUE(unstamped) << unstamped.error();

  auto admitted = LoadableModule::load(stamped, admit);
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_NE(::getenv("LOADABLE_MODULE_STAMPED_RAN"), nullptr);
  auto value = admitted->symbol("loadable_module_stamped_value");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*value)(), 7);

  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"sample 1.0", std::nullopt, "sample 1.0"}));
}

// The file a module was checked as is the file it runs from, and stays open
// while it is loaded; asking again for a file already loaded, by any of its
// names, gives the same module and opens nothing more, and a different file
// loaded next is that file's module.
TEST_F(LoadableModuleTest, LoadingAFileAgainGivesItsModuleAndHoldsNoMoreFiles) {
  const fs::path module = dir_ / "sample.so";
  const fs::path link = dir_ / "link.so";
  const fs::path other = dir_ / "stamped.so";
  fs::copy_file(beside_tests("loadable_module_sample.so"), module);
  fs::create_hard_link(module, link);
  fs::copy_file(beside_tests("loadable_module_stamped.so"), other);
  const auto open_files = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };

  auto first = LoadableModule::load(module);
  ASSERT_TRUE(first) << first.error();
  const std::size_t held = open_files();
  auto again = LoadableModule::load(module);
  auto linked = LoadableModule::load(link);
  ASSERT_TRUE(again && linked);
  EXPECT_EQ(open_files(), held);
  EXPECT_EQ(linked->path(), link);
  for (const auto* copy : {&*again, &*linked}) {
    auto value = copy->symbol("loadable_module_sample_value");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, *first->symbol("loadable_module_sample_value"));
  }

  auto next = LoadableModule::load(other);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->symbol("loadable_module_stamped_value")) << "another module was taken for " << other;
  EXPECT_FALSE(next->symbol("loadable_module_sample_value"));
}

// The system's libraries the shell loads when first needed are found by
// name, as the loader finds linked ones; a path is never taken for a name.
TEST_F(LoadableModuleTest, LoadsASystemLibraryByItsName) {
  for (std::string_view name : {kHttpLibrary, kArchiveLibrary}) {
    auto library = LoadableModule::load_system(name);
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->path(), fs::path(name));
  }
  auto archive = LoadableModule::load_system(kArchiveLibrary);
  ASSERT_TRUE(archive);
  auto version = archive->symbol("archive_version_number");
  ASSERT_TRUE(version) << version.error();
  EXPECT_GE(reinterpret_cast<int (*)()>(*version)(), 3000000);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"libno-such-library.so.0", "libno-such-library.so.0: cannot open shared object file: No such file or directory"},
      {"lib/libcurl.so.4", "lib/libcurl.so.4 is not the name of a system library"},
      {beside_tests("loadable_module_sample.so").string(),
       beside_tests("loadable_module_sample.so").string() + " is not the name of a system library"},
  };
  for (const auto& [name, error] : refused) {
    auto library = LoadableModule::load_system(name);
    ASSERT_FALSE(library) << name;
    EXPECT_EQ(library.error(), error);
  }
}

}  // namespace
}  // namespace marrowby::platform
