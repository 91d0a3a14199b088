// The chained WAV reader: the header walk of a file as found on disk, and the
// stream it stitches from two such files, read end to end, sought, and played
// through the decoder. Whatever a header declares, the reader allocates and
// hands out no more than the files hold.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/decoder.h"
#include "audio_engine/media_source.h"
#include "chained_wav_reader/chained_wav_reader.h"
#include "fuzz_support.h"
#include "platform/env.h"

using namespace marrowby;
namespace cwr = marrowby::chained_wav_reader;

namespace {

// Decoded frames at most per input, so that a long recording stays quick.
constexpr std::size_t kMaxDecodedFrames = 1 << 18;

void read_all(cwr::ChainedWavReader& reader, std::uint64_t bound) {
  std::vector<std::uint8_t> buffer(4096);
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    total += *n;
    fuzz::require(total <= reader.byte_length(), "reads stop at the stream's length");
  }
  fuzz::require(total <= bound, "the stream holds no more than the files");
}

void decode(cwr::ChainedWavReader reader) {
  auto decoder =
      audio_engine::AudioDecoder::open(std::make_unique<audio_engine::ChainedWavMediaSource>(std::move(reader)));
  if (!decoder) return;
  if (!(*decoder)->set_output_rate(48000)) return;
  audio_engine::SampleBuffer out;
  std::size_t frames = 0;
  while (frames < kMaxDecodedFrames) {
    out.clear();
    auto n = (*decoder)->decode(out);
    if (!n || *n == 0) break;
    fuzz::require(out.size() == *n * 2, "decoded frames are interleaved stereo");
    frames += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::PosixEnv env;
  const std::filesystem::path& folder = fuzz::scratch_folder(env);
  const std::string path = (folder / "piece.wav").string();
  fuzz::require(env.write_file(path, fuzz::as_text(data, size)).has_value(), "the input can be written");

  auto layout = cwr::parse_wav_header(env, path);
  if (!layout) return 0;
  fuzz::require(layout->data_offset <= size || layout->data_len == 0, "the data starts within the file");
  fuzz::require(layout->data_len <= size - std::min<std::uint64_t>(layout->data_offset, size),
                "the data lies within the file");
  if (layout->block_align > 1) fuzz::require(layout->data_len % layout->block_align == 0, "the data is whole frames");

  auto reader = cwr::ChainedWavReader::create(env, {path, path});
  if (!reader) return 0;
  fuzz::require(reader->header_bytes().size() <= 12 + 8 + cwr::kMaxFormatChunkSize + 1 + 8,
                "the header stays small whatever the file declares");
  const std::uint64_t bound = reader->header_bytes().size() + 2 * std::uint64_t{size};
  fuzz::require(reader->byte_length() <= bound, "the stream is no longer than its parts");
  read_all(*reader, bound);

  const std::uint64_t length = reader->byte_length();
  for (auto target : {cwr::SeekFrom::start(length / 3), cwr::SeekFrom::end(-7), cwr::SeekFrom::current(-1),
                      cwr::SeekFrom::start(length + 100), cwr::SeekFrom::end(-static_cast<std::int64_t>(length) - 1)}) {
    const std::uint64_t before = reader->position();
    auto pos = reader->seek(target);
    if (pos) {
      fuzz::require(*pos <= length, "a seek lands within the stream");
      read_all(*reader, bound);
    } else {
      fuzz::require(reader->position() == before, "a refused seek keeps the position");
    }
  }
  (void)reader->seek(cwr::SeekFrom::start(0));
  decode(std::move(*reader));
  return 0;
}
