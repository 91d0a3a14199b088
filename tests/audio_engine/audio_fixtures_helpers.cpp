/*
 * Builds the recordings the audio tests play. Sine and ramp generators make interleaved float PCM.
 * WAV files are written byte by byte in little-endian order, and other formats go through FFmpeg's
 * muxers and encoders, with a resampler that turns the float samples into each encoder's sample
 * format. TempHome gives each test a randomly named folder under the system temp path and a
 * FakeEnv whose XDG_DATA_HOME and HOME point into it. It removes the folder on destruction, and
 * log_lines reads the log written there.
 */
#include "audio_engine/audio_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace audio_test {

Pcm sine(double seconds, double hz, double amplitude, std::uint32_t rate, int channels) {
  Pcm p;
  p.rate = rate;
  p.channels = channels;
  // The frame count is rounded, not truncated: 0.5 s at 44100 Hz gives 22050 frames, and each
  // frame's value is copied to every channel.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  p.samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) p.samples[i * channels + c] = v;
  }
  return p;
}

Pcm ramp(std::size_t frames, std::size_t period, std::uint32_t rate, int channels) {
  Pcm p;
  p.rate = rate;
  p.channels = channels;
  p.samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // With period 4096, values run from -2048/32768 to 2047/32768. For |k| <= 2048, k*32767/32768
    // rounds back to k, so quantize16 returns each value unchanged and each frame's index survives
    // the 16-bit round trip exactly.
    const float v = (static_cast<float>(i % period) - static_cast<float>(period / 2)) / 32768.0f;
    for (int c = 0; c < channels; ++c) p.samples[i * channels + c] = v;
  }
  return p;
}

namespace {
// RIFF fields are little-endian, so the low byte is pushed first.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void tag(std::vector<std::uint8_t>& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}
}  // namespace

std::vector<std::uint8_t> wav_with_data(const Pcm& pcm, std::uint16_t format, std::uint16_t bits,
                                        const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> b;
  // Block align is bytes per frame: stereo 16-bit gives 2*16/8 = 4, and the byte rate below is
  // then 48000*4 = 192000.
  const std::uint16_t block = static_cast<std::uint16_t>(pcm.channels * bits / 8);
  tag(b, "RIFF");
  // The RIFF size counts everything after its own 8-byte header: 4 bytes for WAVE, 24 for the fmt
  // chunk and 8 for the data header (36 in all), plus the data.
  put32(b, static_cast<std::uint32_t>(36 + data.size()));
  tag(b, "WAVE");
  tag(b, "fmt ");
  // 16 is the size of a plain fmt chunk with no extension block.
  put32(b, 16);
  put16(b, format);
  put16(b, static_cast<std::uint16_t>(pcm.channels));
  put32(b, pcm.rate);
  put32(b, pcm.rate * block);
  put16(b, block);
  put16(b, bits);
  tag(b, "data");
  put32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<std::uint8_t> wav_pcm16(const Pcm& pcm) {
  std::vector<std::uint8_t> data;
  data.reserve(pcm.samples.size() * 2);
  for (float v : pcm.samples) {
    // quantize16 yields q/32768, so multiplying by 32768 recovers the exact integer q. Negative
    // values become their two's-complement uint16.
    const auto q = static_cast<std::int16_t>(std::lround(quantize16(v) * 32768.0f));
    put16(data, static_cast<std::uint16_t>(q));
  }
  return wav_with_data(pcm, 1, 16, data);
}

std::vector<std::uint8_t> wav_float32(const Pcm& pcm) {
  // Copies the floats' in-memory bytes unchanged, at 4 bytes each; the format tag 3 with 32 bits
  // declares them as IEEE float.
  std::vector<std::uint8_t> data(pcm.samples.size() * 4);
  std::memcpy(data.data(), pcm.samples.data(), data.size());
  return wav_with_data(pcm, 3, 32, data);
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write reflects a failed open as well as a failed write, so one
  // check covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
// FFmpeg calls return negative AVERROR codes on failure. This turns them into exceptions carrying
// the library's own message, prefixed by the step's name.
void check(int err, const char* what) {
  if (err < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
}
}  // namespace

void encode_file(const fs::path& path, const std::string& container, const std::string& codec_name, const Pcm& pcm) {
  AVFormatContext* fmt = nullptr;
  check(avformat_alloc_output_context2(&fmt, nullptr, container.c_str(), path.c_str()), "output context");
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name.c_str());
  if (!codec) throw std::runtime_error("no encoder " + codec_name);
  AVStream* stream = avformat_new_stream(fmt, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  av_channel_layout_default(&enc->ch_layout, pcm.channels);
  enc->sample_rate = static_cast<int>(pcm.rate);
  // An encoder that lists its supported sample formats gets the first one. The resampler below
  // converts float input to whichever format is chosen.
  enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  enc->time_base = AVRational{1, static_cast<int>(pcm.rate)};
  // Lets encoders marked experimental open.
  enc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (codec_name == "libmp3lame" || codec_name == "libvorbis" || codec_name == "libopus") enc->bit_rate = 128000;
  // Muxers that need codec setup data in the container header require the encoder to emit it as a
  // global header, and this flag must be set before avcodec_open2.
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(enc, codec, nullptr), "open encoder");
  check(avcodec_parameters_from_context(stream->codecpar, enc), "parameters");
  stream->time_base = enc->time_base;
  check(avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
  check(avformat_write_header(fmt, nullptr), "header");

  SwrContext* swr = nullptr;
  // Input and output share layout and rate, so the resampler only converts interleaved float to
  // the encoder's format, which may be planar.
  check(swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &enc->ch_layout,
                            AV_SAMPLE_FMT_FLT, enc->sample_rate, 0, nullptr),
        "resampler");
  check(swr_init(swr), "resampler init");

  // An encoder whose frame_size is 0 accepts any count of samples; 1024 is then just the chunk
  // size used here.
  const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Pulls every packet the encoder has ready. EAGAIN means it wants more input, and EOF after the
  // flush means it is drained. Timestamps are rescaled from the encoder's time base to the
  // stream's, which the muxer may have changed while writing the header.
  auto drain = [&](bool flushing) {
    for (;;) {
      int err = avcodec_receive_packet(enc, pkt);
      if (err == AVERROR(EAGAIN) || (flushing && err == AVERROR_EOF)) return;
      check(err, "encode");
      av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
      pkt->stream_index = stream->index;
      check(av_interleaved_write_frame(fmt, pkt), "write");
    }
  };
  const std::size_t frames = pcm.frames();
  std::int64_t pts = 0;
  // The last chunk may be short: 2500 frames with a frame_size of 1152 go in as chunks of 1152,
  // 1152 and 196.
  for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(frame_size)) {
    const int n = static_cast<int>(std::min<std::size_t>(frame_size, frames - at));
    frame->nb_samples = n;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    // A fresh buffer is allocated for each chunk, because av_frame_unref below releases the
    // previous one.
    check(av_frame_get_buffer(frame, 0), "frame buffer");
    const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(pcm.samples.data() + at * pcm.channels)};
    check(swr_convert(swr, frame->data, n, in, n), "convert");
    // pts counts samples, which matches the 1/rate time base set on the encoder.
    frame->pts = pts;
    pts += n;
    check(avcodec_send_frame(enc, frame), "send frame");
    av_frame_unref(frame);
    drain(false);
  }
  // A null frame switches the encoder to draining, so its delayed packets are written before the
  // trailer.
  check(avcodec_send_frame(enc, nullptr), "flush");
  drain(true);
  check(av_write_trailer(fmt), "trailer");
  av_packet_free(&pkt);
  av_frame_free(&frame);
  swr_free(&swr);
  avcodec_free_context(&enc);
  // Closes the output file before the format context is freed.
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
}

TempHome::TempHome() {
  std::random_device rd;
  // Two random numbers in the name keep parallel or repeated runs from sharing a folder.
  dir_ = fs::temp_directory_path() / ("audio-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(dir_ / "xdg");
  env_ = std::make_shared<marrowby::testkit::FakeEnv>(
      marrowby::platform::Environment{{"XDG_DATA_HOME", (dir_ / "xdg").string()}, {"HOME", dir_.string()}});
}

TempHome::~TempHome() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(dir_, ec);
}

std::vector<std::string> TempHome::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_file());
  std::string line;
  while (std::getline(in, line)) {
    // "[YYYY-MM-DD HH:MM:SS.mmm] " is 26 bytes.
    lines.push_back(line.size() >= 26 ? line.substr(26) : line);
  }
  return lines;
}

}  // namespace audio_test
