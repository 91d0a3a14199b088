// stem_mix: mixes 8 stems of 60 s through the playback engine on a null
// output stepped as fast as it goes, against a plain single-threaded loop over
// FFmpeg's libraries that does the same work: it opens the same files,
// decodes them, converts each to stereo float at 48 kHz and sums them block
// by block into one clipped mix. The engine keeps one manager for every
// round, as the application keeps one for its life: each round loads the
// stems, plays them to their end and stops them, as the next load does. The
// two sides alternate over the rounds; the figures are their CPU time
// (user + system, every thread), their user time alone and their wall time,
// each as engine / library loop per round (min / median / max), then each
// side's context switches and page faults per run and the CPU time its
// calling thread spends opening the files. Both mixes are compared, so that
// a side that skipped work would show.
//
//   stem_mix [--stems N] [--seconds S] [--format flac|wav|both] [--rounds R]
//            [--keep DIR] [--paced SECONDS] [--only engine|library]
//
// --only runs one side alone for the rounds (for a profiler) and compares
// nothing.
// --paced also plays the stems on a null output paced in real time for that
// long, paused and then playing, and prints the CPU time spent per second.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/engine.h"
#include "bench_compare.h"
#include "platform/audio/audio_output.h"
#include "platform/env.h"

namespace fs = std::filesystem;
namespace ae = marrowby::audio_engine;
namespace pl = marrowby::platform;

namespace {

constexpr int kRate = 48000;

void check(int err, const char* what) {
  if (err < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
}

// A stem-like signal: a few partials and some noise, different per stem.
std::vector<float> make_stem(int index, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> s(frames * 2);
  std::mt19937 rng(1234u + static_cast<unsigned>(index));
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  const double f0 = 55.0 * (index + 1);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const float v = static_cast<float>(0.08 * std::sin(2 * M_PI * f0 * t) + 0.04 * std::sin(2 * M_PI * 2.01 * f0 * t) +
                                       0.02 * std::sin(2 * M_PI * 3.97 * f0 * t));
    s[2 * i] = v + noise(rng);
    s[2 * i + 1] = v + noise(rng);
  }
  return s;
}

void write_wav(const fs::path& path, const std::vector<float>& s) {
  const std::uint32_t data = static_cast<std::uint32_t>(s.size() * 2);
  std::vector<std::uint8_t> b;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
  };
  tag("RIFF");
  put32(36 + data);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(1);
  put16(2);
  put32(kRate);
  put32(kRate * 4);
  put16(4);
  put16(16);
  tag("data");
  put32(data);
  for (float v : s) put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_flac(const fs::path& path, const std::vector<float>& s) {
  AVFormatContext* fmt = nullptr;
  check(avformat_alloc_output_context2(&fmt, nullptr, "flac", path.c_str()), "output");
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
  AVStream* st = avformat_new_stream(fmt, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  av_channel_layout_default(&enc->ch_layout, 2);
  enc->sample_rate = kRate;
  enc->sample_fmt = AV_SAMPLE_FMT_S16;
  enc->time_base = AVRational{1, kRate};
  check(avcodec_open2(enc, codec, nullptr), "encoder");
  check(avcodec_parameters_from_context(st->codecpar, enc), "parameters");
  st->time_base = enc->time_base;
  check(avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
  check(avformat_write_header(fmt, nullptr), "header");
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  const int n_frame = enc->frame_size > 0 ? enc->frame_size : 4608;
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = 0;
      check(av_interleaved_write_frame(fmt, pkt), "write");
    }
  };
  const std::size_t frames = s.size() / 2;
  for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(n_frame)) {
    const int n = static_cast<int>(std::min<std::size_t>(n_frame, frames - at));
    frame->nb_samples = n;
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = kRate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    check(av_frame_get_buffer(frame, 0), "frame");
    auto* dst = reinterpret_cast<std::int16_t*>(frame->data[0]);
    for (int i = 0; i < 2 * n; ++i) dst[i] = static_cast<std::int16_t>(std::lround(s[2 * at + i] * 32767.0f));
    frame->pts = static_cast<std::int64_t>(at);
    check(avcodec_send_frame(enc, frame), "send");
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  check(av_write_trailer(fmt), "trailer");
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
}

struct CpuTimes {
  double user = 0;
  double system = 0;
  long switches = 0;  // context switches, voluntary or not
  long faults = 0;    // page faults served without I/O
};

// The whole process's: every thread, the ended ones included.
CpuTimes process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6,
          ru.ru_nvcsw + ru.ru_nivcsw, ru.ru_minflt};
}

// The calling thread's own CPU time.
double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One side's run: from opening the files to the last sample mixed.
struct Figures {
  double cpu = 0;   // user + system
  double user = 0;  // user alone
  double wall = 0;
  double caller_cpu = 0;  // the benchmark's own thread (opening the files, mixing)
  double open_cpu = 0;    // the benchmark's own thread, opening the files
  double switches = 0;
  double faults = 0;
  std::uint64_t frames = 0;
  double energy = 0;  // sum of the squared mix samples, to compare the two mixes
};

class Meter {
 public:
  Meter() : cpu0_(process_cpu()), caller0_(thread_cpu_seconds()), wall0_(std::chrono::steady_clock::now()) {}
  void finish(Figures& fig) const {
    const CpuTimes cpu = process_cpu();
    fig.user = cpu.user - cpu0_.user;
    fig.cpu = fig.user + cpu.system - cpu0_.system;
    fig.switches = static_cast<double>(cpu.switches - cpu0_.switches);
    fig.faults = static_cast<double>(cpu.faults - cpu0_.faults);
    fig.caller_cpu = thread_cpu_seconds() - caller0_;
    fig.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
  }

 private:
  CpuTimes cpu0_;
  double caller0_;
  std::chrono::steady_clock::time_point wall0_;
};

double energy_of(const float* samples, std::size_t count) {
  double e = 0;
  for (std::size_t i = 0; i < count; ++i) e += static_cast<double>(samples[i]) * samples[i];
  return e;
}

std::vector<ae::SoundHandle> load_paused(pl::Env& env, ae::AudioManager& manager, const std::vector<fs::path>& files) {
  std::vector<ae::SoundHandle> handles;
  for (const auto& f : files) {
    auto data = ae::StreamingSoundData::from_file(env, f.string());
    if (!data) throw std::runtime_error(data.error());
    ae::StreamingSoundSettings settings;
    settings.start_paused = true;
    auto h = manager.play(std::move(*data).with_settings(settings));
    if (!h) throw std::runtime_error(h.error());
    handles.push_back(*h);
  }
  return handles;
}

// One manager on a stepped null output, kept for every round as the
// application keeps one for its whole life.
struct EngineBench {
  std::shared_ptr<pl::NullAudioOutput> output =
      std::make_shared<pl::NullAudioOutput>(pl::NullPacing::Stepped, kRate, ae::kBlockFrames);
  std::unique_ptr<ae::AudioManager> manager;

  EngineBench() {
    auto m = ae::AudioManager::create({}, output);
    if (!m) throw std::runtime_error(m.error());
    manager = std::move(*m);
  }
};

// Loads the stems, plays them together to their end, then stops them as the
// next load does (the manager lets them go at its next call, inside the next
// round).
Figures run_engine(pl::Env& env, EngineBench& engine, const std::vector<fs::path>& files) {
  Figures fig;
  const Meter meter;
  const double open0 = thread_cpu_seconds();
  std::vector<ae::SoundHandle> handles = load_paused(env, *engine.manager, files);
  fig.open_cpu = thread_cpu_seconds() - open0;
  {
    auto batch = engine.manager->batch();
    for (auto& h : handles) h.resume(ae::Tween::instant());
  }
  std::vector<float> out(16 * ae::kBlockFrames * 2);
  for (;;) {
    engine.output->render_into(out.data(), 16 * ae::kBlockFrames);
    fig.energy += energy_of(out.data(), out.size());
    fig.frames += out.size() / 2;
    bool playing = false;
    for (auto& h : handles) playing = playing || ae::counts_as_playing(h.state());
    if (!playing) break;
  }
  {
    auto batch = engine.manager->batch();
    for (auto& h : handles) h.stop(ae::Tween::instant());
  }
  engine.output->render_into(out.data(), 16 * ae::kBlockFrames);
  meter.finish(fig);
  return fig;
}

// The engine on an output paced in real time, as an application plays: the
// CPU time the process spends per second, first with every stem loaded and
// paused, then with all of them playing.
struct PacedFigures {
  double paused_ms_per_s = 0;
  double playing_ms_per_s = 0;
};

PacedFigures run_paced(pl::Env& env, const std::vector<fs::path>& files, double seconds) {
  auto output = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::RealTime, kRate, ae::kBlockFrames);
  auto manager = ae::AudioManager::create({}, output);
  if (!manager) throw std::runtime_error(manager.error());
  std::vector<ae::SoundHandle> handles = load_paused(env, **manager, files);
  auto per_second = [&] {
    const CpuTimes cpu0 = process_cpu();
    const double wall = bench::seconds_of([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    const CpuTimes cpu1 = process_cpu();
    return (cpu1.user + cpu1.system - cpu0.user - cpu0.system) * 1000.0 / wall;
  };
  // Settling: the decoding threads fill their queues first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PacedFigures fig;
  fig.paused_ms_per_s = per_second();
  {
    auto batch = (*manager)->batch();
    for (auto& h : handles) h.resume(ae::Tween::instant());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fig.playing_ms_per_s = per_second();
  for (auto& h : handles) {
    if (h.state() != ae::PlaybackState::Playing) throw std::runtime_error("a stem stopped playing on the paced output");
  }
  manager->reset();
  return fig;
}

// One stem of the library loop: FFmpeg's demuxer and decoder and a resampler
// to stereo float at the mix rate, whose output waits in `fifo` until the
// mix takes it.
class LoopStem {
 public:
  explicit LoopStem(const fs::path& file) {
    check(avformat_open_input(&fmt_, file.c_str(), nullptr, nullptr), "open");
    check(avformat_find_stream_info(fmt_, nullptr), "info");
    index_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    check(index_, "stream");
    const AVCodecParameters* par = fmt_->streams[index_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) throw std::runtime_error("no decoder");
    dec_ = avcodec_alloc_context3(codec);
    check(avcodec_parameters_to_context(dec_, par), "parameters");
    check(avcodec_open2(dec_, codec, nullptr), "decoder");
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    check(swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_FLT, kRate, &dec_->ch_layout, dec_->sample_fmt,
                              dec_->sample_rate, 0, nullptr),
          "resampler");
    check(swr_init(swr_), "resampler");
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~LoopStem() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    swr_free(&swr_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
  }
  LoopStem(const LoopStem&) = delete;
  LoopStem& operator=(const LoopStem&) = delete;

  // Adds up to `frames` frames of the stem to `mix` and answers how many.
  std::size_t add_to(float* mix, std::size_t frames) {
    while (!done_ && ready() < frames) decode_more();
    const std::size_t n = std::min(ready(), frames);
    const float* src = fifo_.data() + head_ * 2;
    for (std::size_t i = 0; i < n * 2; ++i) mix[i] += src[i];
    head_ += n;
    return n;
  }

 private:
  std::size_t ready() const { return end_ - head_; }

  // Converts `frame` (nullptr: what the resampler still holds) onto the fifo.
  void convert(const AVFrame* frame) {
    const int in = frame ? frame->nb_samples : 0;
    const int room = swr_get_out_samples(swr_, in);
    if (head_ > 0 && head_ >= end_ / 2) {
      std::memmove(fifo_.data(), fifo_.data() + head_ * 2, (end_ - head_) * 2 * sizeof(float));
      end_ -= head_;
      head_ = 0;
    }
    if (fifo_.size() < (end_ + static_cast<std::size_t>(room)) * 2) fifo_.resize((end_ + room) * 2);
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(fifo_.data() + end_ * 2)};
    const int n =
        swr_convert(swr_, out, room, frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in);
    check(n, "convert");
    end_ += static_cast<std::size_t>(n);
  }

  void decode_more() {
    for (;;) {
      const int err = avcodec_receive_frame(dec_, frame_);
      if (err == 0) {
        convert(frame_);
        av_frame_unref(frame_);
        return;
      }
      if (err == AVERROR_EOF) {
        convert(nullptr);
        done_ = true;
        return;
      }
      if (err != AVERROR(EAGAIN)) check(err, "decode");
      if (av_read_frame(fmt_, pkt_) < 0) {
        avcodec_send_packet(dec_, nullptr);
        continue;
      }
      if (pkt_->stream_index == index_) avcodec_send_packet(dec_, pkt_);
      av_packet_unref(pkt_);
    }
  }

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int index_ = -1;
  bool done_ = false;
  std::vector<float> fifo_;  // interleaved stereo; frames [head_, end_) wait
  std::size_t head_ = 0;
  std::size_t end_ = 0;
};

// The anchor: the same files decoded, converted and summed block by block on
// one thread, each block clipped as the engine's main mix is.
Figures run_library_loop(const std::vector<fs::path>& files) {
  Figures fig;
  const Meter meter;
  {
    const double open0 = thread_cpu_seconds();
    std::vector<std::unique_ptr<LoopStem>> stems;
    for (const auto& f : files) stems.push_back(std::make_unique<LoopStem>(f));
    fig.open_cpu = thread_cpu_seconds() - open0;
    std::vector<float> block(ae::kBlockFrames * 2);
    for (;;) {
      std::fill(block.begin(), block.end(), 0.0f);
      std::size_t longest = 0;
      for (auto& s : stems) longest = std::max(longest, s->add_to(block.data(), ae::kBlockFrames));
      if (longest == 0) break;
      for (float& v : block) v = std::clamp(v, -1.0f, 1.0f);
      fig.energy += energy_of(block.data(), block.size());
      fig.frames += ae::kBlockFrames;
    }
  }
  meter.finish(fig);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  int stems = 8;
  double seconds = 60;
  std::string format = "both";
  std::string keep;
  double paced = 0;
  int rounds = 9;
  std::string only;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "stem_mix: %s needs a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[i + 1];
    try {
      if (a == "--stems") stems = std::max(1, std::stoi(v));
      else if (a == "--seconds") seconds = std::stod(v);
      else if (a == "--format") format = v;
      else if (a == "--keep") keep = v;
      else if (a == "--rounds") rounds = std::max(1, std::stoi(v));
      else if (a == "--paced") paced = std::stod(v);
      else if (a == "--only") only = v;
      else {
        std::fprintf(stderr, "stem_mix: unknown option %s\n", a.c_str());
        return 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "stem_mix: %s takes a number, not %s\n", a.c_str(), v.c_str());
      return 2;
    }
  }
  if (!(seconds > 0)) {
    std::fprintf(stderr, "stem_mix: --seconds must be positive\n");
    return 2;
  }
  if (paced > 0 && paced + 1 > seconds) {
    std::fprintf(stderr, "stem_mix: --paced needs stems at least a second longer (--seconds)\n");
    return 2;
  }
  if (format != "both" && format != "flac" && format != "wav") {
    std::fprintf(stderr, "stem_mix: --format takes flac, wav or both\n");
    return 2;
  }
  if (!only.empty() && only != "engine" && only != "library") {
    std::fprintf(stderr, "stem_mix: --only takes engine or library\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  // The engine opens the stems through the system's door, as the application
  // hands it one.
  pl::PosixEnv env;
  std::random_device rd;
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("stem-mix-" + std::to_string(rd())) : fs::path(keep);
  fs::create_directories(dir);
  try {
    std::vector<std::string> formats;
    if (format == "both") formats = {"flac", "wav"};
    else formats = {format};
    for (const auto& fmt : formats) {
      std::vector<fs::path> files;
      for (int i = 0; i < stems; ++i) {
        const fs::path p = dir / ("stem" + std::to_string(i) + "." + fmt);
        if (!fs::exists(p)) {
          const auto pcm = make_stem(i, seconds);
          if (fmt == "wav") write_wav(p, pcm);
          else write_flac(p, pcm);
        }
        files.push_back(p);
      }
      // A warm-up run of each side, so that both read from the page cache and
      // find the libraries' code loaded.
      const Figures reference = run_library_loop(files);
      EngineBench engine;
      if (!only.empty()) {
        std::vector<double> cpu;
        for (int r = 0; r < rounds; ++r) {
          cpu.push_back((only == "engine" ? run_engine(env, engine, files) : run_library_loop(files)).cpu);
        }
        const bench::Spread s = bench::spread_of(cpu);
        std::printf("stem_mix %s, %s alone: cpu %.3f s [%.3f..%.3f] (median [min..max] of %d)\n", fmt.c_str(),
                    only.c_str(), s.median, s.min, s.max, rounds);
        continue;
      }
      run_engine(env, engine, files);
      bench::Samples cpu, user, wall, switches, faults, opening;
      // One side's figures of a round, into that side's samples.
      auto record_round = [&](const Figures& f, std::vector<double> bench::Samples::*side) {
        (cpu.*side).push_back(f.cpu);
        (user.*side).push_back(f.user);
        (wall.*side).push_back(f.wall);
        (switches.*side).push_back(f.switches);
        (faults.*side).push_back(f.faults);
        (opening.*side).push_back(f.open_cpu);
      };
      Figures engine_last;
      bench::alternate(
          rounds,
          [&](int) {
            engine_last = run_engine(env, engine, files);
            record_round(engine_last, &bench::Samples::shell);
            const double drift = std::fabs(engine_last.energy - reference.energy) / std::max(reference.energy, 1e-30);
            if (drift > 1e-6) throw std::runtime_error("the engine's mix differs from the library loop's");
          },
          [&](int) { record_round(run_library_loop(files), &bench::Samples::anchor); });
      std::printf("stem_mix %s: %d stems x %.0f s at %d Hz, %d rounds; %llu frames mixed (engine %llu)\n", fmt.c_str(),
                  stems, seconds, kRate, rounds, static_cast<unsigned long long>(reference.frames),
                  static_cast<unsigned long long>(engine_last.frames));
      bench::print_comparison("  cpu (user + system)", cpu, "engine", "library loop", "s");
      bench::print_comparison("  user", user, "engine", "library loop", "s");
      bench::print_comparison("  wall", wall, "engine", "library loop", "s");
      const bench::Spread engine_switches = bench::spread_of(switches.shell);
      const bench::Spread engine_faults = bench::spread_of(faults.shell);
      std::printf("  per run, median: engine %.0f context switches, %.0f page faults; library loop %.0f, %.0f\n",
                  engine_switches.median, engine_faults.median, bench::spread_of(switches.anchor).median,
                  bench::spread_of(faults.anchor).median);
      std::printf("  opening the files (on the calling thread), median: engine %.3f s, library loop %.3f s\n",
                  bench::spread_of(opening.shell).median, bench::spread_of(opening.anchor).median);
      std::printf("  engine, last round: opening and mixing thread %.3f s, decoding threads %.3f s\n",
                  engine_last.caller_cpu, engine_last.cpu - engine_last.caller_cpu);
      if (paced > 0) {
        const PacedFigures p = run_paced(env, files, paced);
        std::printf("  real-time null output, %.0f s each: cpu %.2f ms/s paused, %.2f ms/s playing\n", paced,
                    p.paused_ms_per_s, p.playing_ms_per_s);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stem_mix: %s\n", e.what());
    if (keep.empty()) fs::remove_all(dir);
    return 1;
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
