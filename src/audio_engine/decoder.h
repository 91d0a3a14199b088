#pragma once
// Probing and decoding one recording with FFmpeg, always through a
// MediaSource (custom I/O): no protocol is ever opened, no nested input
// (playlists, references) is followed, and only these containers are
// accepted: WAV, FLAC, MP3, Ogg and Matroska/WebM. Output is interleaved
// stereo float at the rate the engine asks for; mono is copied to both
// channels at full level.
//
// A stream whose channel count or rate changes part-way (several MP3
// streams joined into one file) is followed frame by frame: each part is
// converted from its own layout and rate. A part with more than two
// channels or a rate outside kMinSampleRate..kMaxSampleRate ends the
// recording with that error.
//
// A decoder is used by one thread at a time and may be moved between threads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/media_source.h"
#include "support/result.h"

namespace marrowby::audio_engine {

// A vector of samples whose growth leaves new elements uninitialised, so
// that decoded audio is written once instead of zeroed first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using SampleBuffer = std::vector<float, UninitializedAllocator<float>>;

// A 16-bit sample's value as a float sample is the sample times this.
inline constexpr float kInt16Scale = 1.0f / 32768.0f;

// The sample rates a recording may have. Rates far outside the audible
// range make no sense for a stem and would make the conversion to the
// output rate expand each sample into thousands.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;

// A conversion between rates produces about this many frames at a time, so
// that the memory it takes does not grow with the ratio of the rates or with
// the size of the decoded frames.
inline constexpr std::size_t kResampleSliceFrames = 4096;

// Containers the decoder opens (FFmpeg demuxer names).
inline constexpr const char* kAllowedContainers = "wav,flac,mp3,ogg,matroska,webm";

class AudioDecoder {
 public:
  // Probes the source. Errors: "Could not determine the default audio track",
  // "Could not detect the sample rate of the audio", "Failed to decode the
  // audio: a sample rate of {n} Hz lies outside 8000 to 384000 Hz", "Could
  // not detect the duration of the audio", "Only mono and stereo audio is
  // supported", or the I/O or decoding error's text.
  static Result<std::unique_ptr<AudioDecoder>> open(std::unique_ptr<MediaSource> source);
  ~AudioDecoder();

  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  std::uint32_t source_sample_rate() const;
  int source_channels() const;
  double duration_seconds() const;
  // The container's short name ("wav", "flac", "mp3", "ogg", "matroska,webm").
  std::string container() const;

  // The rate decode() produces; the source rate until set. Resets the
  // resampler, so call it before decoding or right after a seek.
  Status set_output_rate(std::uint32_t rate);
  std::uint32_t output_rate() const;

  // Appends the next decoded frames (interleaved stereo) to `out` and answers
  // how many; 0 means the end of the recording. Frames converted from
  // another rate come about kResampleSliceFrames at a time.
  Result<std::size_t> decode(SampleBuffer& out);

  // Writes at most `max_frames` (> 0) of the next decoded frames (interleaved
  // stereo) to `out` and answers how many; 0 means the end of the recording.
  // Frames that do not fit wait for the next call, so a caller that fills
  // fixed-size blocks gets the audio converted straight into them. Both
  // calls hand out the same stream and may be mixed.
  Result<std::size_t> read(float* out, std::size_t max_frames);

  // What the next read hands out, decoding as far as needed to know.
  enum class Next {
    End,    // the end of the recording: read() answers 0
    Int16,  // 16-bit samples at the output rate: read_int16() can hand them out
    Float,  // anything else: read() only
  };
  Result<Next> next();

  // Like read(), while next() answers Int16: the samples as they are stored,
  // interleaved stereo (mono on both channels). read() would answer each as
  // float(sample) * kInt16Scale.
  Result<std::size_t> read_int16(std::int16_t* out, std::size_t max_frames);

  // Moves so that the next decode() starts exactly at `seconds` (the frame
  // nearest to it at the source rate). A position past the end makes the
  // next decode() answer 0.
  Status seek(double seconds);

 private:
  struct Impl;
  explicit AudioDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowby::audio_engine
