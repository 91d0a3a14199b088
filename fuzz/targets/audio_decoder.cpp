// The decoder fed a whole small file through its custom I/O: FFmpeg's
// demuxers and decoders for the allowed containers, the conversion to the
// engine's rate, the 16-bit path and seeking.
//
// Input: one byte picking the output rate and the order of the calls, then
// the file.
#include <memory>
#include <vector>

#include "audio_engine/decoder.h"
#include "audio_engine/media_source.h"
#include "fuzz_support.h"

using namespace marrowby;
using namespace marrowby::audio_engine;

namespace {

// Decoded frames at most per input, so that a long recording stays quick.
constexpr std::size_t kMaxDecodedFrames = 1 << 18;

void drain(AudioDecoder& decoder, bool mixed) {
  std::vector<float> block(2 * 1024);
  std::vector<std::int16_t> block16(2 * 1024);
  SampleBuffer out;
  std::size_t frames = 0;
  for (int turn = 0; frames < kMaxDecodedFrames; ++turn) {
    Result<std::size_t> n = 0;
    if (mixed && turn % 3 == 1) {
      auto next = decoder.next();
      if (!next || *next == AudioDecoder::Next::End) break;
      n = *next == AudioDecoder::Next::Int16 ? decoder.read_int16(block16.data(), 1024)
                                             : decoder.read(block.data(), 1024);
      if (n) fuzz::require(*n <= 1024, "a read keeps to its block");
    } else if (mixed && turn % 3 == 2) {
      n = decoder.read(block.data(), 1 + turn % 700);
      if (n) fuzz::require(*n <= static_cast<std::size_t>(1 + turn % 700), "a read keeps to its block");
    } else {
      out.clear();
      n = decoder.decode(out);
      if (n) fuzz::require(out.size() == *n * 2, "decoded frames are interleaved stereo");
    }
    if (!n || *n == 0) break;
    frames += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  auto decoder =
      AudioDecoder::open(std::make_unique<MemoryMediaSource>(std::vector<std::uint8_t>(data + 1, data + size)));
  if (!decoder) return 0;
  AudioDecoder& d = **decoder;
  fuzz::require(d.source_channels() == 1 || d.source_channels() == 2, "only mono and stereo open");
  fuzz::require(d.source_sample_rate() >= kMinSampleRate && d.source_sample_rate() <= kMaxSampleRate,
                "only rates in range open");
  static constexpr std::uint32_t kRates[] = {0, 44100, 48000, 22050};
  if (const std::uint32_t rate = kRates[control & 3]) {
    if (!d.set_output_rate(rate)) return 0;
  }
  const bool mixed = control & 4;
  drain(d, mixed);
  if (control & 8) {
    if (d.seek(d.duration_seconds() / 2)) drain(d, !mixed);
    if (d.seek(0.0)) drain(d, mixed);
  }
  return 0;
}
