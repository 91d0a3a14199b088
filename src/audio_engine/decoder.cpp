#include "audio_engine/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace marrowby::audio_engine {

namespace {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

constexpr int kIoBufferSize = 64 * 1024;

// The MediaSource as FFmpeg sees it; keeps the source's own error text so a
// failed read is reported in its words rather than as a generic I/O error.
struct IoBridge {
  std::unique_ptr<MediaSource> source;
  std::string last_error;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<IoBridge*>(opaque);
    auto n = self->source->read(buf, static_cast<std::size_t>(size));
    if (!n) {
      self->last_error = n.error();
      return AVERROR(EIO);
    }
    if (*n == 0) return AVERROR_EOF;
    return static_cast<int>(*n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<IoBridge*>(opaque);
    if (whence & AVSEEK_SIZE) {
      auto len = self->source->byte_length();
      return len ? static_cast<std::int64_t>(std::min<std::uint64_t>(*len, INT64_MAX)) : AVERROR(ENOSYS);
    }
    whence &= ~AVSEEK_FORCE;
    Result<std::uint64_t> r = fail("");
    switch (whence) {
      case SEEK_SET:
        if (offset < 0) return AVERROR(EINVAL);
        r = self->source->seek(SeekFrom::start(static_cast<std::uint64_t>(offset)));
        break;
      case SEEK_CUR: r = self->source->seek(SeekFrom::current(offset)); break;
      case SEEK_END: r = self->source->seek(SeekFrom::end(offset)); break;
      default: return AVERROR(EINVAL);
    }
    if (!r) {
      self->last_error = r.error();
      return AVERROR(EINVAL);
    }
    return static_cast<std::int64_t>(*r);
  }
};

constexpr const char* kMonoOrStereoText = "Only mono and stereo audio is supported";

Status check_sample_rate(int rate) {
  if (rate >= static_cast<int>(kMinSampleRate) && rate <= static_cast<int>(kMaxSampleRate)) return ok();
  return fail("Failed to decode the audio: a sample rate of " + std::to_string(rate) + " Hz lies outside " +
              std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz");
}

// FFmpeg's WAV demuxer hands out packets of 4 KB, and for 16-bit PCM it runs
// every demuxer's probe over its first 32 packets, again each time they have
// doubled, to catch other data (MP3) stored under the PCM tag: opening a WAV
// stem took longer than decoding a minute of it. Packets of 32 KB, and a
// probe of the first of them, still catch such data.
constexpr const char* kWavPacketBytes = "32768";

// Nested inputs (playlists, external references) are never opened.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

struct AudioDecoder::Impl {
  IoBridge io;
  AVIOContext* avio = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;
  AVRational time_base{1, 1};
  std::int64_t start_pts = 0;
  std::uint32_t src_rate = 0;
  int channels = 0;
  double duration = 0;
  std::uint32_t out_rate = 0;
  // What the resampler was opened for. A stream may change its channel
  // layout or rate part-way (two MP3 streams joined), so every frame is
  // compared with these and the resampler opened again when they differ.
  int swr_in_format = -1;
  int swr_in_channels = 0;
  int swr_in_rate = 0;

  // Source-rate sample index from which output starts after a seek; frames
  // before it are dropped. INT64_MIN once reached.
  std::int64_t discard_until = std::numeric_limits<std::int64_t>::min();
  std::int64_t next_sample = 0;  // expected start of the next frame, for frames without a time stamp
  bool input_done = false;       // demuxer exhausted and decoder drained
  bool flushed = false;          // resampler drained after input_done
  SampleBuffer converted;
  // The decoded frame in `frame` still to be handed out: [frame_pos, frame_len).
  int frame_pos = 0;
  int frame_len = 0;
  // Resampled frames still to be handed out, from frame `spill_pos` on.
  SampleBuffer spill;
  std::size_t spill_pos = 0;

  ~Impl() {
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
    if (avio) {
      av_freep(static_cast<void*>(&avio->buffer));
      avio_context_free(&avio);
    }
  }

  std::string error_text(int err) const {
    if (!io.last_error.empty() && (err == AVERROR(EIO) || err == AVERROR(EINVAL))) return io.last_error;
    return av_error_text(err);
  }

  static int channels_of(const AVFrame* f) { return f->ch_layout.nb_channels; }
  int rate_of(const AVFrame* f) const { return f->sample_rate > 0 ? f->sample_rate : static_cast<int>(src_rate); }

  bool resampler_fits(const AVFrame* f) const {
    return swr != nullptr && f->format == swr_in_format && channels_of(f) == swr_in_channels &&
           rate_of(f) == swr_in_rate;
  }

  void close_resampler() {
    swr_free(&swr);
    swr_in_format = -1;
    swr_in_channels = 0;
    swr_in_rate = 0;
  }

  Status open_resampler(const AVFrame* f) {
    close_resampler();
    const int frame_channels = channels_of(f);
    const int in_rate = rate_of(f);
    // Output keeps the input's channel count (mono is widened afterwards),
    // so the resampler never mixes channels.
    AVChannelLayout layout;
    av_channel_layout_default(&layout, frame_channels);
    int err = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &layout,
                                  static_cast<AVSampleFormat>(f->format), in_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (err < 0) return fail(av_error_text(err));
    err = swr_init(swr);
    if (err < 0) {
      close_resampler();
      return fail(av_error_text(err));
    }
    swr_in_format = f->format;
    swr_in_channels = frame_channels;
    swr_in_rate = in_rate;
    return ok();
  }

  // The resampler changes the frame count only when the rates differ; at
  // equal rates a decoded frame converts into exactly as many output frames,
  // so any part of it can be converted straight into the caller's memory.
  bool converts_one_to_one() const { return out_rate == static_cast<std::uint32_t>(rate_of(frame)); }

  // How many input frames one conversion takes at most, so that its output
  // stays near kResampleSliceFrames whatever the ratio of the rates.
  int input_slice() const {
    const std::int64_t n = av_rescale(static_cast<std::int64_t>(kResampleSliceFrames), rate_of(frame), out_rate);
    return static_cast<int>(std::clamp<std::int64_t>(n, 1, std::numeric_limits<int>::max()));
  }

  // Points `in` at the samples of `f` from `offset` on, with the resampler
  // opened for the frame's sample format, channel count and rate.
  Status input_planes(const AVFrame* f, int offset, const std::uint8_t** in) {
    if (!resampler_fits(f)) {
      if (auto st = open_resampler(f); !st) return st;
    }
    const int frame_channels = channels_of(f);
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    const int planes = planar ? frame_channels : 1;
    const int stride = planar ? bps : bps * frame_channels;
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p) {
      in[p] = f->extended_data[p] + static_cast<std::ptrdiff_t>(offset) * stride;
    }
    return ok();
  }

  // The resampler's output for `in` (nothing: drain it) written to `out`.
  Result<std::size_t> run_swr(const std::uint8_t** in, int count, float* out, int capacity) {
    // Mono converts into `converted` and is then written to both channels.
    const bool mono = swr_in_channels == 1;
    float* target = out;
    if (mono) {
      if (converted.size() < static_cast<std::size_t>(capacity)) converted.resize(static_cast<std::size_t>(capacity));
      target = converted.data();
    }
    std::uint8_t* outp[1] = {reinterpret_cast<std::uint8_t*>(target)};
    const int n = swr_convert(swr, outp, capacity, in, count);
    if (n < 0) return fail(av_error_text(n));
    if (mono) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) out[2 * i] = out[2 * i + 1] = converted[i];
    }
    return static_cast<std::size_t>(n);
  }

  // The resampler's output for `in` replaces what `spill` held.
  Status convert_to_spill(const std::uint8_t** in, int count) {
    const int capacity = swr_get_out_samples(swr, count) + 32;
    spill.resize(static_cast<std::size_t>(capacity) * 2);
    spill_pos = 0;
    auto n = run_swr(in, count, spill.data(), capacity);
    if (!n) {
      spill.clear();
      return fail(n.error());
    }
    spill.resize(*n * 2);
    return ok();
  }

  std::int64_t frame_start(const AVFrame* f) const {
    std::int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return next_sample;
    return av_rescale_q(ts - start_pts, time_base, AVRational{1, static_cast<int>(src_rate)});
  }

  // Receives the next decoded frame that holds output into `frame`, with
  // `frame_pos` past what a seek drops; false at the end of the input.
  Result<bool> next_frame() {
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == 0) {
        // A later stream of a joined file may bring another layout or rate;
        // the resampler follows it, within the limits the first one had to
        // meet.
        const int frame_channels = channels_of(frame);
        if (frame_channels != 1 && frame_channels != 2) {
          av_frame_unref(frame);
          return fail(kMonoOrStereoText);
        }
        if (auto st = check_sample_rate(rate_of(frame)); !st) {
          av_frame_unref(frame);
          return fail(st.error());
        }
        const std::int64_t start = frame_start(frame);
        const int count = frame->nb_samples;
        const int rate = rate_of(frame);
        // Positions count samples at the stream's rate; a frame at another
        // rate spans a different number of them.
        const std::int64_t span = rate == static_cast<int>(src_rate) ? count : av_rescale(count, src_rate, rate);
        next_sample = start + span;
        int skip = 0;
        if (discard_until != std::numeric_limits<std::int64_t>::min()) {
          if (start + span <= discard_until) {
            av_frame_unref(frame);
            continue;
          }
          const std::int64_t ahead = std::max<std::int64_t>(0, discard_until - start);
          skip = static_cast<int>(rate == static_cast<int>(src_rate) ? ahead : av_rescale(ahead, rate, src_rate));
          discard_until = std::numeric_limits<std::int64_t>::min();
        }
        if (skip >= count) {
          av_frame_unref(frame);
          continue;
        }
        frame_pos = skip;
        frame_len = count;
        return true;
      }
      if (err == AVERROR_EOF) {
        input_done = true;
        return false;
      }
      if (err != AVERROR(EAGAIN)) return fail(av_error_text(err));

      err = av_read_frame(fmt, packet);
      if (err == AVERROR_EOF) {
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (err < 0) return fail(error_text(err));
      if (packet->stream_index != stream_index) {
        av_packet_unref(packet);
        continue;
      }
      err = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      // A damaged packet is skipped rather than ending the stream.
      if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA) return fail(av_error_text(err));
    }
  }

  void drop_frame() {
    av_frame_unref(frame);
    frame_pos = frame_len = 0;
  }

  // Decodes until output is ready and answers how many frames one take can
  // hand out: the rest of `spill`, or the rest of the current frame when it
  // converts one to one. 0 means the end of the recording.
  Result<std::size_t> prepare() {
    for (;;) {
      if (spill_pos * 2 < spill.size()) return spill.size() / 2 - spill_pos;
      if (frame_pos < frame_len) {
        // Before the resampler is opened again for a frame of another
        // geometry, what it still holds of the previous one is handed out.
        if (swr != nullptr && !resampler_fits(frame) && swr_get_delay(swr, out_rate) > 0) {
          auto st = convert_to_spill(nullptr, 0);
          close_resampler();
          if (!st) {
            drop_frame();
            return fail(st.error());
          }
          continue;
        }
        if (converts_one_to_one()) return static_cast<std::size_t>(frame_len - frame_pos);
        // Resampled a slice at a time, so that memory stays bounded however
        // far apart the rates are.
        const int slice = std::min(frame_len - frame_pos, input_slice());
        const std::uint8_t* in[AV_NUM_DATA_POINTERS] = {nullptr};
        auto st = input_planes(frame, frame_pos, in);
        if (st) st = convert_to_spill(in, slice);
        if (!st) {
          drop_frame();
          return fail(st.error());
        }
        frame_pos += slice;
        if (frame_pos >= frame_len) drop_frame();
        continue;
      }
      if (input_done) {
        if (flushed || swr == nullptr) return std::size_t{0};
        flushed = true;
        if (auto st = convert_to_spill(nullptr, 0); !st) return fail(st.error());
        continue;
      }
      auto more = next_frame();
      if (!more) return fail(more.error());
    }
  }

  // Hands out up to `max_frames` of what prepare() found ready.
  Result<std::size_t> take(float* out, std::size_t max_frames, std::size_t ready) {
    const std::size_t n = std::min(ready, max_frames);
    if (spill_pos * 2 < spill.size()) {
      std::memcpy(out, spill.data() + spill_pos * 2, n * 2 * sizeof(float));
      spill_pos += n;
      return n;
    }
    // At equal rates the resampler answers as many frames as it is given.
    const std::uint8_t* in[AV_NUM_DATA_POINTERS] = {nullptr};
    Result<std::size_t> done = fail("");
    if (auto st = input_planes(frame, frame_pos, in); !st) {
      done = fail(st.error());
    } else {
      done = run_swr(in, static_cast<int>(n), out, static_cast<int>(n));
    }
    if (!done) {
      drop_frame();
      return done;
    }
    frame_pos += static_cast<int>(n);
    if (frame_pos >= frame_len) drop_frame();
    return done;
  }

  // Whether what prepare() found ready is the current frame's own 16-bit
  // samples, handed out one to one.
  bool ready_is_int16() const {
    return spill_pos * 2 >= spill.size() && frame_pos < frame_len && converts_one_to_one() &&
           (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P);
  }

  Result<AudioDecoder::Next> next() {
    auto ready = prepare();
    if (!ready) return fail(ready.error());
    if (*ready == 0) return AudioDecoder::Next::End;
    return ready_is_int16() ? AudioDecoder::Next::Int16 : AudioDecoder::Next::Float;
  }

  Result<std::size_t> read_int16(std::int16_t* out, std::size_t max_frames) {
    if (max_frames == 0) return std::size_t{0};
    auto ready = prepare();
    if (!ready || *ready == 0) return ready;
    if (!ready_is_int16()) return fail("the next samples are not 16-bit");
    const std::size_t n = std::min(*ready, max_frames);
    std::uint8_t* const* planes = frame->extended_data;
    const int frame_channels = channels_of(frame);
    if (frame_channels == 2 && frame->format == AV_SAMPLE_FMT_S16) {
      std::memcpy(out, planes[0] + static_cast<std::size_t>(frame_pos) * 4, n * 4);
    } else if (frame_channels == 2) {
      const auto* left = reinterpret_cast<const std::int16_t*>(planes[0]) + frame_pos;
      const auto* right = reinterpret_cast<const std::int16_t*>(planes[1]) + frame_pos;
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
      }
    } else {
      const auto* mono = reinterpret_cast<const std::int16_t*>(planes[0]) + frame_pos;
      for (std::size_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = mono[i];
    }
    frame_pos += static_cast<int>(n);
    if (frame_pos >= frame_len) drop_frame();
    return n;
  }

  Result<std::size_t> read(float* out, std::size_t max_frames) {
    if (max_frames == 0) return std::size_t{0};
    for (;;) {
      auto ready = prepare();
      if (!ready || *ready == 0) return ready;
      auto n = take(out, max_frames, *ready);
      if (!n || *n > 0) return n;
    }
  }

  Result<std::size_t> decode(SampleBuffer& out) {
    for (;;) {
      auto ready = prepare();
      if (!ready || *ready == 0) return ready;
      const std::size_t base = out.size();
      out.resize(base + *ready * 2);
      auto n = take(out.data() + base, *ready, *ready);
      out.resize(base + (n ? *n : 0) * 2);
      if (!n || *n > 0) return n;
    }
  }

  Status seek(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    const std::int64_t target = std::llround(std::min(seconds, 1e12) * src_rate);
    drop_frame();
    spill.clear();
    spill_pos = 0;
    avcodec_flush_buffers(codec);
    close_resampler();
    input_done = false;
    flushed = false;
    discard_until = target;
    next_sample = 0;
    const std::int64_t ts = av_rescale_q(target, AVRational{1, static_cast<int>(src_rate)}, time_base) + start_pts;
    int err = avformat_seek_file(fmt, stream_index, INT64_MIN, ts, ts, 0);
    if (err < 0) err = av_seek_frame(fmt, stream_index, ts, AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
      // Some streams cannot seek by time: decode again from the first byte
      // and drop everything before the target.
      err = avformat_seek_file(fmt, stream_index, INT64_MIN, start_pts, start_pts, AVSEEK_FLAG_BYTE);
      if (err < 0 && avio_seek(fmt->pb, 0, SEEK_SET) < 0) return fail(error_text(err));
      avformat_flush(fmt);
    }
    return ok();
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open(std::unique_ptr<MediaSource> source) {
  // FFmpeg's own chatter about damaged packets would otherwise land on
  // standard error beside the player's log lines; errors reach the caller.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  auto impl = std::make_unique<Impl>();
  impl->io.source = std::move(source);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return fail(av_error_text(AVERROR(ENOMEM)));
  impl->avio = avio_alloc_context(buffer, kIoBufferSize, 0, &impl->io, &IoBridge::read, nullptr,
                                  impl->io.source->is_seekable() ? &IoBridge::seek : nullptr);
  if (!impl->avio) {
    av_free(buffer);
    return fail(av_error_text(AVERROR(ENOMEM)));
  }
  impl->fmt = avformat_alloc_context();
  if (!impl->fmt) return fail(av_error_text(AVERROR(ENOMEM)));
  impl->fmt->pb = impl->avio;
  impl->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  impl->fmt->format_whitelist = av_strdup(kAllowedContainers);
  impl->fmt->io_open = &refuse_nested_open;

  // Probe first so that a file of another kind is named as such instead of
  // surfacing as the demuxer's generic refusal.
  const AVInputFormat* format = nullptr;
  int err = av_probe_input_buffer2(impl->avio, &format, "", nullptr, 0, 0);
  if (err < 0) {
    if (err == AVERROR_INVALIDDATA) return fail("Unsupported or damaged audio file: " + av_error_text(err));
    return fail(impl->error_text(err));
  }
  if (format == nullptr || av_match_list(format->name, kAllowedContainers, ',') <= 0) {
    return fail(std::string("Unsupported audio format: ") + (format ? format->name : "unknown"));
  }
  AVDictionary* demuxer_options = nullptr;
  if (std::strcmp(format->name, "wav") == 0) {
    av_dict_set(&demuxer_options, "max_size", kWavPacketBytes, 0);
    av_dict_set(&demuxer_options, "probesize", kWavPacketBytes, 0);
  }
  err = avformat_open_input(&impl->fmt, nullptr, format, &demuxer_options);
  av_dict_free(&demuxer_options);
  if (err < 0) {
    impl->fmt = nullptr;  // freed by avformat_open_input
    if (err == AVERROR_INVALIDDATA) return fail("Unsupported or damaged audio file: " + av_error_text(err));
    return fail(impl->error_text(err));
  }
  err = avformat_find_stream_info(impl->fmt, nullptr);
  if (err < 0) return fail(impl->error_text(err));

  const int index = av_find_best_stream(impl->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return fail("Could not determine the default audio track");
  AVStream* stream = impl->fmt->streams[index];
  for (unsigned i = 0; i < impl->fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != index) impl->fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* par = stream->codecpar;
  if (par->sample_rate <= 0) return fail("Could not detect the sample rate of the audio");
  if (auto st = check_sample_rate(par->sample_rate); !st) return fail(st.error());

  double duration = -1;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (impl->fmt->duration != AV_NOPTS_VALUE && impl->fmt->duration > 0) {
    duration = static_cast<double>(impl->fmt->duration) / AV_TIME_BASE;
  }
  if (!(duration >= 0)) return fail("Could not detect the duration of the audio");

  const int channels = par->ch_layout.nb_channels;
  if (channels != 1 && channels != 2) return fail(kMonoOrStereoText);

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return fail(av_error_text(AVERROR_DECODER_NOT_FOUND));
  impl->codec = avcodec_alloc_context3(decoder);
  if (!impl->codec) return fail(av_error_text(AVERROR(ENOMEM)));
  err = avcodec_parameters_to_context(impl->codec, par);
  if (err < 0) return fail(av_error_text(err));
  impl->codec->pkt_timebase = stream->time_base;
  err = avcodec_open2(impl->codec, decoder, nullptr);
  if (err < 0) return fail(av_error_text(err));

  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->packet || !impl->frame) return fail(av_error_text(AVERROR(ENOMEM)));

  impl->stream_index = index;
  impl->time_base = stream->time_base;
  impl->start_pts = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  impl->src_rate = static_cast<std::uint32_t>(par->sample_rate);
  impl->channels = channels;
  impl->duration = duration;
  impl->out_rate = impl->src_rate;
  // Output starts at the first sample of the stream's own timeline.
  impl->discard_until = 0;
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

std::uint32_t AudioDecoder::source_sample_rate() const { return impl_->src_rate; }
int AudioDecoder::source_channels() const { return impl_->channels; }
double AudioDecoder::duration_seconds() const { return impl_->duration; }
std::string AudioDecoder::container() const { return impl_->fmt->iformat ? impl_->fmt->iformat->name : ""; }
std::uint32_t AudioDecoder::output_rate() const { return impl_->out_rate; }

Status AudioDecoder::set_output_rate(std::uint32_t rate) {
  if (rate == 0) return fail("invalid output sample rate");
  impl_->out_rate = rate;
  impl_->close_resampler();
  return ok();
}

Result<std::size_t> AudioDecoder::decode(SampleBuffer& out) { return impl_->decode(out); }

Result<std::size_t> AudioDecoder::read(float* out, std::size_t max_frames) { return impl_->read(out, max_frames); }

Result<AudioDecoder::Next> AudioDecoder::next() { return impl_->next(); }

Result<std::size_t> AudioDecoder::read_int16(std::int16_t* out, std::size_t max_frames) {
  return impl_->read_int16(out, max_frames);
}

Status AudioDecoder::seek(double seconds) { return impl_->seek(seconds); }

}  // namespace marrowby::audio_engine
