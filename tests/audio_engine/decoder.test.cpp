/*
 * Checks that AudioDecoder turns files from disk, or from a chain of WAV pieces, into interleaved
 * stereo float frames. It covers the allowed formats, refusals and their messages, mislabelled WAV
 * data, frame-exact seeks, streams whose layout or rate changes part way, the sample-rate limits,
 * resampled slice sizes and cut-off chained pieces. Each test writes its inputs under a TempHome
 * with the fixture helpers, opens a decoder through a media source, optionally sets the output
 * rate, and drains it with decode until it returns zero. Assertions compare frame counts,
 * per-channel peaks or exact samples against the generated PCM.
 */
#include "audio_engine/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_engine/audio_fixtures.h"
#include "audio_engine/engine.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace ae = marrowby::audio_engine;
using marrowby::Result;
using namespace audio_test;

namespace {

// Drains the decoder into one buffer: each decode call appends to out and returns the frames it
// added, and the loop ends on zero or on an error. An error is reported as a non-fatal failure, so
// the caller still gets whatever was decoded before it.
ae::SampleBuffer decode_all(ae::AudioDecoder& d) {
  ae::SampleBuffer out;
  for (;;) {
    auto n = d.decode(out);
    // The message is only read when n holds an error; on success an empty string is streamed
    // instead.
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
    if (!n || *n == 0) break;
  }
  return out;
}

// Opens the file as a FileMediaSource and hands it to AudioDecoder::open. A failure to open the
// source is passed on as a failed Result carrying the source's own message.
Result<std::unique_ptr<ae::AudioDecoder>> open_path(marrowby::platform::Env& env, const fs::path& p) {
  auto src = ae::FileMediaSource::open(env, p.string());
  if (!src) return marrowby::fail(src.error());
  return ae::AudioDecoder::open(std::move(*src));
}

class DecoderTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Every row is a 1 s, 440 Hz sine at amplitude 0.25, decoded to 48 kHz stereo whatever its own
// rate or channel count.
TEST_F(DecoderTest, EveryAllowedFormatDecodesToStereoAtTheRequestedRate) {
  struct Case {
    const char* name;
    const char* container;
    const char* codec;  // empty: written byte by byte
    std::uint32_t rate;
    int channels;
    bool lossless;
  };
  const std::vector<Case> cases = {
      {"pcm16_stereo.wav", "wav", "", 48000, 2, true},
      {"pcm16_mono.wav", "wav", "", 44100, 1, true},
      {"float.wav", "wav", "float", 48000, 2, true},
      {"adpcm_ms.wav", "wav", "adpcm_ms", 44100, 2, false},
      {"adpcm_ima.wav", "wav", "adpcm_ima_wav", 22050, 1, false},
      {"tone.flac", "flac", "flac", 44100, 2, true},
      {"tone.mp3", "mp3", "libmp3lame", 44100, 2, false},
      {"tone.ogg", "ogg", "libvorbis", 44100, 2, false},
      {"tone.webm", "webm", "libopus", 48000, 2, false},
      {"vorbis.webm", "webm", "libvorbis", 48000, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pcm pcm = sine(1.0, 440.0, 0.25, c.rate, c.channels);
    const fs::path path = home_.dir() / c.name;
    // An empty codec writes 16-bit PCM WAV bytes directly. "float" writes a 32-bit float WAV, and
    // any other codec goes through encode_file with the row's container.
    if (std::string(c.codec).empty()) {
      write_bytes(path, wav_pcm16(pcm));
    } else if (std::string(c.codec) == "float") {
      write_bytes(path, wav_float32(pcm));
    } else {
      encode_file(path, c.container, c.codec, pcm);
    }
    auto d = open_path(home_.env(), path);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)->source_sample_rate(), c.rate);
    EXPECT_EQ((*d)->source_channels(), c.channels);
    // Reported duration must be 1.0 s within 0.1 s, before any decoding.
    EXPECT_NEAR((*d)->duration_seconds(), 1.0, 0.1);
    ASSERT_TRUE((*d)->set_output_rate(48000));
    const ae::SampleBuffer out = decode_all(**d);
    // Output is interleaved stereo, so frames are half the sample count.
    const double frames = static_cast<double>(out.size()) / 2;
    // 1 s at 48 kHz must give 48000 frames within 6%, that is ±2880 frames.
    EXPECT_NEAR(frames, 48000.0, 48000.0 * 0.06) << "decoded frame count";
    // The tone comes out at its level on both channels.
    float peak_l = 0, peak_r = 0;
    // Even indices are the left channel and odd ones the right, so mono sources must come out
    // duplicated on both.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      peak_l = std::max(peak_l, std::fabs(out[i]));
      peak_r = std::max(peak_r, std::fabs(out[i + 1]));
    }
    EXPECT_NEAR(peak_l, 0.25, 0.05);
    EXPECT_NEAR(peak_r, 0.25, 0.05);
    // Sample values are compared only where nothing can alter them: a lossless source already at
    // 48 kHz stereo. The tolerance is one 16-bit step, 1/32768.
    if (c.lossless && c.rate == 48000 && c.channels == 2) {
      for (std::size_t i = 0; i < pcm.samples.size(); i += 997) {
        ASSERT_NEAR(out[i], pcm.samples[i], 1.0 / 32768.0) << "sample " << i;
      }
    }
  }
}

// Each unplayable input must fail StreamingSoundData::from_file with a message that begins with
// the expected text. The subtitle-only file must fail with one exact message.
TEST_F(DecoderTest, RefusalsNameTheReason) {
  const fs::path missing = home_.dir() / "missing.wav";
  const fs::path folder = home_.dir() / "folder.wav";
  fs::create_directory(folder);
  const fs::path text = home_.dir() / "notes.wav";
  write_bytes(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
  // A playlist naming a real local file: the decoder must neither accept the
  // playlist format nor follow the reference.
  const fs::path target = home_.dir() / "target.wav";
  write_bytes(target, wav_pcm16(sine(0.5)));
  const fs::path playlist = home_.dir() / "list.m3u8";
  {
    std::ofstream out(playlist);
    out << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" << target.string() << "\n#EXT-X-ENDLIST\n";
  }
  const fs::path concat = home_.dir() / "list.ffconcat";
  {
    std::ofstream out(concat);
    out << "ffconcat version 1.0\nfile '" << target.string() << "'\n";
  }
  // Six channels at 48 kHz, which the decoder must refuse.
  Pcm six = sine(0.2, 440, 0.2, 48000, 6);
  const fs::path surround = home_.dir() / "six.wav";
  write_bytes(surround, wav_pcm16(six));
  const fs::path video_only = home_.dir() / "subtitles.mkv";
  {
    // A Matroska file whose only track is subtitles.
    AVFormatContext* fmt = nullptr;
    // Builds the file with libavformat in the order it needs: context, stream, opened output,
    // header, one 2-byte packet, trailer, then close and free. The header cannot be written before
    // avio_open, and the trailer must precede avio_closep.
    ASSERT_GE(avformat_alloc_output_context2(&fmt, nullptr, "matroska", video_only.c_str()), 0);
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    st->time_base = AVRational{1, 1000};
    ASSERT_GE(avio_open(&fmt->pb, video_only.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(fmt, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_GE(av_new_packet(pkt, 2), 0);
    pkt->data[0] = 'h';
    pkt->data[1] = 'i';
    pkt->pts = pkt->dts = 0;
    pkt->duration = 1000;
    pkt->stream_index = 0;
    ASSERT_GE(av_interleaved_write_frame(fmt, pkt), 0);
    av_packet_free(&pkt);
    av_write_trailer(fmt);
    avio_closep(&fmt->pb);
    avformat_free_context(fmt);
  }

  struct Case {
    fs::path path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {missing, "No such file or directory (os error 2)"},
      {folder, "Not a regular file"},
      {text, "Unsupported"},
      {playlist, "Unsupported audio format: hls"},
      {concat, "Unsupported audio format: concat"},
      {surround, "Only mono and stereo audio is supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    auto d = ae::StreamingSoundData::from_file(home_.env(), c.path.string());
    ASSERT_FALSE(d);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(d.error().rfind(c.error_prefix, 0), 0u) << d.error();
  }
  auto none = ae::StreamingSoundData::from_file(home_.env(), video_only.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not determine the default audio track");
}

// Some tools write MP3 data into a WAV file under the 16-bit PCM tag; read as
// PCM it would be loud noise. The decoder looks at the start of the data and
// plays the MP3 it finds there.
TEST_F(DecoderTest, MP3DataUnderAPcmTagPlaysAsMP3) {
  // 2 s at 44.1 kHz, so the expected output at 48 kHz is 96000 frames.
  const Pcm pcm = sine(2.0, 440.0, 0.25, 44100, 2);
  const fs::path mp3 = home_.dir() / "tone.mp3";
  encode_file(mp3, "mp3", "libmp3lame", pcm);
  const fs::path path = home_.dir() / "mislabelled.wav";
  // The MP3 file's whole contents become the WAV's sample data.
  write_bytes(path, wav_with_data(pcm, 1, 16, file_bytes(mp3)));

  auto d = open_path(home_.env(), path);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE((*d)->set_output_rate(48000));
  const ae::SampleBuffer out = decode_all(**d);
  EXPECT_NEAR(static_cast<double>(out.size()) / 2, 96000.0, 96000.0 * 0.06);
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // Peak near 0.25 shows the MP3 was decoded; compressed bytes read as PCM would not hold that
  // level.
  EXPECT_NEAR(peak, 0.25, 0.05) << "the tone, not its bytes read as samples";
}

// A 3 s ramp is stored as WAV and as FLAC, and after each seek the first 32 left-channel samples
// must equal the ramp exactly. No output rate is set here, and the expected frame indices are
// counted at 48 kHz.
TEST_F(DecoderTest, SeekLandsOnTheExactFrame) {
  const Pcm pcm = ramp(48000 * 3);
  const fs::path wav_path = home_.dir() / "ramp.wav";
  write_bytes(wav_path, wav_pcm16(pcm));
  const fs::path flac_path = home_.dir() / "ramp.flac";
  encode_file(flac_path, "flac", "flac", pcm);

  for (const auto& path : {wav_path, flac_path}) {
    SCOPED_TRACE(path.filename().string());
    auto d = open_path(home_.env(), path);
    ASSERT_TRUE(d) << d.error();
    // The seconds include one off a block boundary: 2.0 + 123/48000 rounds to frame 96123. The
    // last seek is back to 0.0 after later ones.
    for (double seconds : {1.5, 0.25, 2.0 + 123.0 / 48000.0, 0.0}) {
      SCOPED_TRACE(seconds);
      ASSERT_TRUE((*d)->seek(seconds));
      ae::SampleBuffer out;
      // Decodes until at least 64 samples, 32 frames, are available, since one decode call may
      // return fewer.
      while (out.size() < 64) {
        auto n = (*d)->decode(out);
        ASSERT_TRUE(n && *n > 0);
      }
      const auto frame = static_cast<std::size_t>(std::llround(seconds * 48000));
      for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_FLOAT_EQ(out[2 * i], pcm.samples[2 * (frame + i)]) << "frame " << frame + i;
      }
    }
    // 10 s lies past the 3 s recording, so the next decode reports zero frames rather than an
    // error.
    ASSERT_TRUE((*d)->seek(10.0));
    ae::SampleBuffer out;
    auto n = (*d)->decode(out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << "a seek past the end leaves nothing to decode";
  }
}

// A 30000-frame stereo ramp is split at frame 12000, that is sample 24000, into two WAVs. Read
// through ChainedWavReader, they must decode back to the whole ramp sample for sample.
TEST_F(DecoderTest, ChainedPiecesDecodeAsOneRecording) {
  const Pcm whole = ramp(30000);
  Pcm first = whole, second = whole;
  first.samples.resize(12000 * 2);
  second.samples.erase(second.samples.begin(), second.samples.begin() + 12000 * 2);
  write_bytes(home_.dir() / "a.wav", wav_pcm16(first));
  write_bytes(home_.dir() / "b.wav", wav_pcm16(second));
  auto reader = marrowby::chained_wav_reader::ChainedWavReader::create(
      home_.env(), {(home_.dir() / "a.wav").string(), (home_.dir() / "b.wav").string()});
  ASSERT_TRUE(reader) << reader.error();
  auto d = ae::AudioDecoder::open(std::make_unique<ae::ChainedWavMediaSource>(std::move(*reader)));
  ASSERT_TRUE(d) << d.error();
  // 30000 / 48000 = 0.625 s, within a millisecond.
  EXPECT_NEAR((*d)->duration_seconds(), 30000.0 / 48000.0, 1e-3);
  auto out = decode_all(**d);
  ASSERT_EQ(out.size(), whole.samples.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], whole.samples[i]) << i;
}

}  // namespace

namespace {

// Peak level of each channel over output frames [from, to).
std::pair<float, float> peaks(const ae::SampleBuffer& out, std::size_t from, std::size_t to) {
  float l = 0, r = 0;
  // i counts frames. The bound on out stops early when the buffer holds fewer frames than to.
  for (std::size_t i = from; i < to && 2 * i + 1 < out.size(); ++i) {
    l = std::max(l, std::fabs(out[2 * i]));
    r = std::max(r, std::fabs(out[2 * i + 1]));
  }
  return {l, r};
}

// Each case joins two 1 s MP3s whose rate or channel count differs, so decoding must survive a
// change of layout or rate mid-stream.
TEST_F(DecoderTest, StreamsWhoseLayoutOrRateChangesPartWayDecodeWhole) {
  struct Part {
    std::uint32_t rate;
    int channels;
  };
  struct Case {
    const char* name;
    Part first, second;
  };
  const std::vector<Case> cases = {
      {"mono_then_stereo", {44100, 1}, {44100, 2}},
      {"stereo_then_mono", {44100, 2}, {44100, 1}},
      {"stereo_then_mono_at_half_rate", {44100, 2}, {22050, 1}},
      {"mono_at_48k_then_stereo_at_44k", {48000, 1}, {44100, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two MP3 streams written one after the other, as a naive join does.
    const fs::path a = home_.dir() / (std::string(c.name) + "-a.mp3");
    const fs::path b = home_.dir() / (std::string(c.name) + "-b.mp3");
    encode_file(a, "mp3", "libmp3lame", sine(1.0, 440.0, 0.25, c.first.rate, c.first.channels));
    encode_file(b, "mp3", "libmp3lame", sine(1.0, 440.0, 0.25, c.second.rate, c.second.channels));
    auto joined = file_bytes(a);
    const auto tail = file_bytes(b);
    joined.insert(joined.end(), tail.begin(), tail.end());
    const fs::path path = home_.dir() / (std::string(c.name) + ".mp3");
    write_bytes(path, joined);

    auto d = open_path(home_.env(), path);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE((*d)->set_output_rate(48000));
    const ae::SampleBuffer out = decode_all(**d);
    const double frames = static_cast<double>(out.size()) / 2;
    // Two 1 s parts at 48 kHz make 96000 frames, within 6%.
    EXPECT_NEAR(frames, 96000.0, 96000.0 * 0.06) << "both streams are decoded";
    // Each half carries the tone at its level on both channels.
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{4800, 43200}, {52800, 86400}}) {
      SCOPED_TRACE(from);
      auto [l, r] = peaks(out, from, to);
      EXPECT_NEAR(l, 0.25, 0.05);
      EXPECT_NEAR(r, 0.25, 0.05);
    }
  }
}

}  // namespace

namespace {

// The bounds are inclusive: 8000 and 384000 Hz are accepted, and one below or above is refused
// with an exact message naming the rate.
TEST_F(DecoderTest, SampleRatesOutsideTheAudioRangeAreRefused) {
  struct Case {
    std::uint32_t rate;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {1, false}, {7999, false}, {8000, true}, {384000, true}, {384001, false}, {4000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // 4096 frames: 16 KB whatever the rate.
    Pcm pcm = ramp(4096, 4096, c.rate, 2);
    const fs::path path = home_.dir() / ("rate-" + std::to_string(c.rate) + ".wav");
    write_bytes(path, wav_pcm16(pcm));
    auto d = ae::StreamingSoundData::from_file(home_.env(), path.string());
    if (c.accepted) {
      EXPECT_TRUE(d) << d.error();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), "Failed to decode the audio: a sample rate of " + std::to_string(c.rate) +
                               " Hz lies outside 8000 to 384000 Hz");
    }
  }
}

TEST_F(DecoderTest, ResamplingHandsOutBoundedSlices) {
  // At the widest ratio the limits allow, one decoded packet of 8 kHz audio
  // becomes 48 times as many frames at 384 kHz.
  const Pcm pcm = sine(1.0, 440.0, 0.25, 8000, 2);
  const fs::path path = home_.dir() / "slow.wav";
  write_bytes(path, wav_pcm16(pcm));
  auto d = open_path(home_.env(), path);
  ASSERT_TRUE(d) << d.error();
  // From 8 kHz to 384 kHz is a ratio of 48, the widest the rate limits allow.
  ASSERT_TRUE((*d)->set_output_rate(384000));
  ae::SampleBuffer out;
  std::size_t largest = 0;
  for (;;) {
    const std::size_t before = out.size() / 2;
    auto n = (*d)->decode(out);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    // decode's return value must equal the frames it appended to out.
    EXPECT_EQ(out.size() / 2 - before, *n);
    largest = std::max(largest, *n);
  }
  // 1 s at 384 kHz is 384000 frames, within 1% (±3840).
  EXPECT_NEAR(static_cast<double>(out.size()) / 2, 384000.0, 384000.0 * 0.01);
  // Bounds each decode call's output by the slice constant plus 256 frames of slack.
  EXPECT_LE(largest, ae::kResampleSliceFrames + 256) << "one conversion's output";
  // 38400 to 345600 frames is 0.1–0.9 s at 384 kHz.
  auto [l, r] = peaks(out, 38400, 345600);
  EXPECT_NEAR(l, 0.25, 0.01);
  EXPECT_NEAR(r, 0.25, 0.01);
}

}  // namespace

namespace {

TEST_F(DecoderTest, APieceCutOffMidFrameLeavesTheNextPieceAligned) {
  const Pcm whole = ramp(30000);
  Pcm first = whole, second = whole;
  first.samples.resize(12000 * 2);
  second.samples.erase(second.samples.begin(), second.samples.begin() + 12000 * 2);
  // The writer of the first piece stopped one byte into its last frame and
  // never came back to fill in the data size.
  auto a = wav_pcm16(first);
  // A 16-bit stereo frame is 4 bytes, so dropping 3 bytes leaves a single byte of frame 11999. The
  // decoder must drop that frame and start the next piece on a frame boundary, giving 11999 +
  // 18000 frames.
  a.erase(a.end() - 3, a.end());
  a[40] = a[41] = a[42] = a[43] = 0xFF;
  write_bytes(home_.dir() / "a.wav", a);
  write_bytes(home_.dir() / "b.wav", wav_pcm16(second));
  auto reader = marrowby::chained_wav_reader::ChainedWavReader::create(
      home_.env(), {(home_.dir() / "a.wav").string(), (home_.dir() / "b.wav").string()});
  ASSERT_TRUE(reader) << reader.error();
  auto d = ae::AudioDecoder::open(std::make_unique<ae::ChainedWavMediaSource>(std::move(*reader)));
  ASSERT_TRUE(d) << d.error();
  const auto out = decode_all(**d);
  // Every frame of the first piece but the cut one, then the second piece.
  std::vector<float> want(whole.samples.begin(), whole.samples.begin() + 11999 * 2);
  want.insert(want.end(), second.samples.begin(), second.samples.end());
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], want[i]) << i;
}

}  // namespace
