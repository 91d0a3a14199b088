#include "audio_engine/backend_loader.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "audio_engine/audio_fixtures.h"
#include "support/build_version.h"

namespace ae = marrowby::audio_engine;
namespace pl = marrowby::platform;
using marrowby::Result;
using namespace audio_test;

namespace {

// Test binaries live in <build>/tests; the audio module at <build>.
fs::path build_dir() {
  const char* build = std::getenv("MARROWBY_BUILD_DIR");
  return build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

fs::path beside_tests(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// The module this build ships is the engine: a recording played through it
// comes out of the output sample for sample.
TEST(AudioBackendLoader, TheBuildsModulePlaysThroughItsEngine) {
  auto backend = ae::load_audio_backend_from(build_dir() / ae::kAudioModuleFileName);
  ASSERT_TRUE(backend) << backend.error();

  TempHome home;
  auto output = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::Stepped, 48000, ae::kBlockFrames);
  auto engine = (*backend)->open_engine(home.env(), [output]() -> Result<std::shared_ptr<pl::AudioOutput>> {
    return std::shared_ptr<pl::AudioOutput>(output);
  });
  ASSERT_TRUE(engine) << engine.error();
  const Pcm pcm = ramp(ae::kBlockFrames * 8);
  const auto path = home.dir() / "ramp.wav";
  write_bytes(path, wav_pcm16(pcm));
  auto recording = (*engine)->open_file(home.env(), path.string());
  ASSERT_TRUE(recording) << recording.error();
  auto sound = (*engine)->play(std::move(*recording), ae::StreamingSoundSettings{});
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ((*engine)->num_sounds(), 1u);

  // A stepped output waits for the stream, so the first blocks hold the
  // recording from its first frame.
  const std::vector<float> played = output->render_frames(ae::kBlockFrames * 4);
  for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], pcm.samples[i]) << "sample " << i;
  EXPECT_TRUE((*sound)->counts_as_playing());

  // A file that is no recording fails with the decoder's text, through the
  // module as in-process.
  write_bytes(home.dir() / "noise.wav", {'n', 'o', 'p', 'e'});
  auto noise = (*engine)->open_file(home.env(), (home.dir() / "noise.wav").string());
  ASSERT_FALSE(noise);
  EXPECT_FALSE(noise.error().empty());
}

TEST(AudioBackendLoader, RefusesWhatIsNotThisBuildsAudioModule) {
  const fs::path other = beside_tests("other_build_audio_module.so");
  const fs::path another_build = beside_tests("another_build_audio_module.so");
  const fs::path entryless = beside_tests("entryless_audio_module.so");
  const fs::path unrelated = beside_tests("unrelated_module.so");
  const fs::path missing = beside_tests("missing-audio-module.so");
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {other, other.string() + " belongs to version 0.0.1, not " + std::string(marrowby::kBuildVersion)},
      {another_build,
       another_build.string() + " belongs to another build (0123456789abcdef), not " + std::string(marrowby::kBuildId)},
      {entryless, entryless.string() + " does not define marrowby_audio_module_v1"},
      {unrelated, unrelated.string() + " does not say which build it belongs to"},
      {missing, missing.string() + ": cannot open shared object file: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto backend = ae::load_audio_backend_from(c.path);
    ASSERT_FALSE(backend) << c.path;
    EXPECT_EQ(backend.error(), c.error);
  }
}

// The headers of the module this build ships, as a damaged copy keeps them.
struct ModuleLayout {
  std::vector<std::uint8_t> bytes;
  ElfW(Ehdr) header{};
  std::vector<ElfW(Phdr)> segments;

  explicit ModuleLayout(const fs::path& path) : bytes(file_bytes(path)) {
    std::memcpy(&header, bytes.data(), sizeof header);
    segments.resize(header.e_phnum);
    std::memcpy(segments.data(), bytes.data() + header.e_phoff, segments.size() * sizeof(ElfW(Phdr)));
  }
  std::uint64_t loaded_end() const {
    std::uint64_t end = 0;
    for (const auto& s : segments)
      if (s.p_type == PT_LOAD) end = std::max<std::uint64_t>(end, s.p_offset + s.p_filesz);
    return end;
  }
  std::vector<std::uint8_t> cut(std::uint64_t size) const { return {bytes.begin(), bytes.begin() + size}; }
  // The refusal of a copy of `size` bytes whose segment `index` lies outside it.
  std::string segment_outside(std::size_t index, std::uint64_t size) const {
    const auto& s = segments.at(index);
    return " is damaged: its " + std::string(s.p_type == PT_LOAD ? "LOAD" : "other") + " segment (program header " +
           std::to_string(index) + ": " + std::to_string(s.p_filesz) + " bytes at offset " +
           std::to_string(s.p_offset) + ") lies outside the file (" + std::to_string(size) + " bytes)";
  }
  // The refusal of a copy cut to `size` bytes: the first segment, in the
  // order of the headers, that the cut leaves short.
  std::string cut_short(std::uint64_t size) const {
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (segments[i].p_filesz > 0 && segments[i].p_offset + segments[i].p_filesz > size)
        return segment_outside(i, size);
    return "no segment is cut";
  }
};

template <class Field>
std::vector<std::uint8_t> with_field(std::vector<std::uint8_t> bytes, std::size_t offset, Field value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

// A module cut short or with headers that point past its end is refused with
// what lies outside the file, before the loader maps any of it (a mapped page
// past the end of the file kills the process at its first touch). A file
// that is no object of this machine's kind gets the loader's own reason; an
// intact or stripped copy still loads.
TEST(AudioBackendLoader, ADamagedModuleIsRefusedAndTheProcessGoesOn) {
  const ModuleLayout module(build_dir() / ae::kAudioModuleFileName);
  ASSERT_EQ(module.header.e_ident[EI_CLASS], ELFCLASS64);
  const std::uint64_t size = module.bytes.size();
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 7;
  const std::uint64_t section_table_end =
      module.header.e_shoff + std::uint64_t{module.header.e_shnum} * module.header.e_shentsize;
  ASSERT_EQ(section_table_end, size) << "the section header table ends the file";
  std::size_t last_load = 0;
  for (std::size_t i = 0; i < module.segments.size(); ++i)
    if (module.segments[i].p_type == PT_LOAD) last_load = i;
  const std::size_t segment_at = module.header.e_phoff + last_load * sizeof(ElfW(Phdr));
  const std::uint64_t huge_size = std::numeric_limits<std::uint64_t>::max() - 4095;
  ModuleLayout huge_segment = module;
  huge_segment.segments[last_load].p_filesz = huge_size;

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // after the path; empty: it loads
  };
  const std::vector<Case> cases = {
      {"empty", {}, ": file too short"},
      {"no ELF file", std::vector<std::uint8_t>(4096, 'x'), ": invalid ELF header"},
      {"cut inside its ELF header", module.cut(40),
       " is damaged: its ELF header (64 bytes at offset 0) lies outside the file (40 bytes)"},
      {"cut to 4 KiB", module.cut(4096), module.cut_short(4096)},
      {"cut to 64 KiB", module.cut(65536), module.cut_short(65536)},
      {"one byte short of its last loaded segment", module.cut(module.loaded_end() - 1),
       module.segment_outside(last_load, module.loaded_end() - 1)},
      {"its section header table cut off", module.cut(size - 1),
       " is damaged: its section header table (" + std::to_string(module.header.e_shnum) +
           " headers of 64 bytes at offset " + std::to_string(module.header.e_shoff) + ") lies outside the file (" +
           std::to_string(size - 1) + " bytes)"},
      {"a program header table far past the end", with_field(module.bytes, offsetof(ElfW(Ehdr), e_phoff), huge),
       " is damaged: its program header table (" + std::to_string(module.header.e_phnum) +
           " headers of 56 bytes at offset " + std::to_string(huge) + ") lies outside the file (" +
           std::to_string(size) + " bytes)"},
      {"a section header table far past the end", with_field(module.bytes, offsetof(ElfW(Ehdr), e_shoff), huge),
       " is damaged: its section header table (" + std::to_string(module.header.e_shnum) +
           " headers of 64 bytes at offset " + std::to_string(huge) + ") lies outside the file (" +
           std::to_string(size) + " bytes)"},
      {"a loaded segment whose end wraps around",
       with_field(module.bytes, segment_at + offsetof(ElfW(Phdr), p_filesz), huge_size),
       huge_segment.segment_outside(last_load, size)},
      {"intact", module.bytes, ""},
  };

  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home.dir() / (c.name + ".so");
    write_bytes(path, c.bytes);
    auto backend = ae::load_audio_backend_from(path);
    if (c.error.empty()) {
      EXPECT_TRUE(backend) << backend.error();
    } else {
      ASSERT_FALSE(backend);
      EXPECT_EQ(backend.error(), path.string() + c.error);
    }
  }

  // Stripped as a release strips it, the module keeps its stamp and loads.
  const fs::path stripped = home.dir() / "stripped.so";
  write_bytes(stripped, module.bytes);
  ASSERT_EQ(std::system(("strip '" + stripped.string() + "'").c_str()), 0);
  ASSERT_LT(file_bytes(stripped).size(), size);
  auto backend = ae::load_audio_backend_from(stripped);
  EXPECT_TRUE(backend) << backend.error();
}

}  // namespace
