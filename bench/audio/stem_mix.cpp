// Mixes 8 stems of 60 s through the playback engine on a null output stepped
// as fast as it goes, and decodes the same files with the ffmpeg tool alone
// (one `ffmpeg -i stem -f null -` per stem) and with FFmpeg's libraries in a
// plain loop, in one run; prints the CPU times and the engine's ratios.
//
// The tool's figure is the CPU time of its processes as the system accounts
// for reaped children, so it includes each run's start-up; that share is
// measured apart (`ffmpeg -version`) and printed beside it.
//
//   stem_mix [--stems N] [--seconds S] [--format flac|wav|both] [--rounds R]
//            [--keep DIR] [--ffmpeg PROGRAM] [--only engine|tool|library]
//            [--paced SECONDS]
//
// --paced also plays the stems on a null output paced in real time for that
// long, paused and then playing, and prints the CPU time spent per second.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/engine.h"
#include "platform/audio/audio_output.h"
#include "platform/env.h"
#include "platform/process.h"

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

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The calling thread's own CPU time.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double cpu = 0;
  double wall = 0;
  double caller_cpu = 0;  // engine: the benchmark's thread (opening the files, mixing)
  std::uint64_t frames = 0;
};

Figures run_engine(pl::Env& env, const std::vector<fs::path>& files) {
  auto output = std::make_shared<pl::NullAudioOutput>(pl::NullPacing::Stepped, kRate, ae::kBlockFrames);
  auto manager = ae::AudioManager::create({}, output);
  if (!manager) throw std::runtime_error(manager.error());
  const double cpu0 = cpu_seconds();
  const double caller0 = thread_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::vector<ae::SoundHandle> handles;
  for (const auto& f : files) {
    auto data = ae::StreamingSoundData::from_file(env, f.string());
    if (!data) throw std::runtime_error(data.error());
    ae::StreamingSoundSettings settings;
    settings.start_paused = true;
    auto h = (*manager)->play(std::move(*data).with_settings(settings));
    if (!h) throw std::runtime_error(h.error());
    handles.push_back(*h);
  }
  {
    auto batch = (*manager)->batch();
    for (auto& h : handles) h.resume(ae::Tween::instant());
  }
  Figures fig;
  double peak = 0;
  std::vector<float> out(16 * ae::kBlockFrames * 2);
  for (;;) {
    output->render_into(out.data(), 16 * ae::kBlockFrames);
    peak = std::max(peak, static_cast<double>(std::fabs(out[out.size() / 2])));
    fig.frames += out.size() / 2;
    bool playing = false;
    for (auto& h : handles) playing = playing || ae::counts_as_playing(h.state());
    if (!playing) break;
  }
  fig.cpu = cpu_seconds() - cpu0;
  fig.caller_cpu = thread_cpu_seconds() - caller0;
  fig.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (peak == 0) throw std::runtime_error("the mix was silent");
  manager->reset();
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
  std::vector<ae::SoundHandle> handles;
  for (const auto& f : files) {
    auto data = ae::StreamingSoundData::from_file(env, f.string());
    if (!data) throw std::runtime_error(data.error());
    ae::StreamingSoundSettings settings;
    settings.start_paused = true;
    auto h = (*manager)->play(std::move(*data).with_settings(settings));
    if (!h) throw std::runtime_error(h.error());
    handles.push_back(*h);
  }
  auto per_second = [&] {
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return (cpu_seconds() - cpu0) * 1000.0 / wall;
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

Figures run_decode_only(const std::vector<fs::path>& files) {
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  Figures fig;
  for (const auto& f : files) {
    AVFormatContext* fmt = nullptr;
    check(avformat_open_input(&fmt, f.c_str(), nullptr, nullptr), "open");
    check(avformat_find_stream_info(fmt, nullptr), "info");
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    check(idx, "stream");
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[idx]->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    check(avcodec_parameters_to_context(dec, fmt->streams[idx]->codecpar), "parameters");
    check(avcodec_open2(dec, codec, nullptr), "decoder");
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
      while (avcodec_receive_frame(dec, frame) == 0) {
        fig.frames += static_cast<std::uint64_t>(frame->nb_samples);
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == idx) {
        avcodec_send_packet(dec, pkt);
        receive();
      }
      av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  fig.cpu = cpu_seconds() - cpu0;
  fig.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return fig;
}

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the ffmpeg tool once with `arguments` and waits for it; its CPU time
// reaches children_cpu_seconds() once it is reaped. A failed run throws with
// what the tool said.
void run_tool(const std::string& program, const std::vector<std::string>& arguments, const fs::path& log) {
  pl::SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  request.environment = pl::current_environment();
  request.output_file = log;
  auto child = pl::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  for (;;) {
    auto check = child->try_wait();
    if (!check) throw std::runtime_error("cannot wait for " + program + ": " + check.error());
    if (check->exited) {
      if (check->exit_code != 0) {
        throw std::runtime_error(program + " exited with " + std::to_string(check->exit_code) + ": " + read_text(log));
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct ToolFigures {
  double cpu = 0;  // every run, start-up included
  double wall = 0;
  double startup = 0;  // the start-up share of `cpu`
};

double child_run_cpu(const std::string& program, const std::vector<std::string>& arguments, const fs::path& log) {
  const double cpu0 = children_cpu_seconds();
  run_tool(program, arguments, log);
  return children_cpu_seconds() - cpu0;
}

// The cheapest runs of the tool seen over the rounds: per file, and of a run
// that decodes nothing; both are the least disturbed estimates.
struct ToolBest {
  std::vector<double> decode;  // per file
  double startup = -1;
  double wall = 0;
};

// Decodes every file with the tool on its own, one process after another,
// the decoded audio going to the null muxer; then loads the tool as many
// times without decoding anything (`-version`).
void run_ffmpeg_tool(const std::string& program, const std::vector<fs::path>& files, const fs::path& log,
                     ToolBest& best) {
  best.decode.resize(files.size(), -1);
  const auto wall0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const double d =
        child_run_cpu(program, {"-nostdin", "-v", "error", "-i", files[i].string(), "-f", "null", "-"}, log);
    if (best.decode[i] < 0 || d < best.decode[i]) best.decode[i] = d;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (best.wall == 0 || wall < best.wall) best.wall = wall;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const double s = child_run_cpu(program, {"-nostdin", "-v", "error", "-version"}, log);
    if (best.startup < 0 || s < best.startup) best.startup = s;
  }
}

ToolFigures tool_figures(const ToolBest& best) {
  ToolFigures t;
  for (double d : best.decode) t.cpu += d;
  t.wall = best.wall;
  t.startup = best.startup * static_cast<double>(best.decode.size());
  return t;
}

void keep_best(Figures& best, const Figures& f, bool first) {
  if (first || f.cpu < best.cpu) best = f;
}

}  // namespace

int main(int argc, char** argv) {
  int stems = 8;
  double seconds = 60;
  std::string format = "both";
  std::string keep;
  std::string ffmpeg = "ffmpeg";
  std::string only;
  double paced = 0;
  int rounds = 5;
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
      else if (a == "--ffmpeg") ffmpeg = v;
      else if (a == "--only") only = v;
      else if (a == "--paced") paced = std::stod(v);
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
  if (!only.empty() && only != "engine" && only != "tool" && only != "library") {
    std::fprintf(stderr, "stem_mix: --only takes engine, tool or library\n");
    return 2;
  }
  const bool with_engine = only.empty() || only == "engine";
  const bool with_tool = only.empty() || only == "tool";
  const bool with_library = only.empty() || only == "library";
  av_log_set_level(AV_LOG_ERROR);
  // The engine opens the stems through the system's door, as the application
  // hands it one.
  pl::PosixEnv env;
  std::random_device rd;
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("stem-mix-" + std::to_string(rd())) : fs::path(keep);
  fs::create_directories(dir);
  const fs::path log = dir / "ffmpeg.log";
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
      // A warm-up pass so that everything reads from the page cache, then the
      // best of `rounds` alternating runs of each (the least disturbed by
      // other work on the machine).
      if (with_library || with_engine) run_decode_only(files);
      if (with_tool) {
        ToolBest warm;
        run_ffmpeg_tool(ffmpeg, files, log, warm);
      }
      Figures engine, library;
      ToolBest tool_best;
      for (int r = 0; r < rounds; ++r) {
        const bool first = r == 0;
        if (with_engine) keep_best(engine, run_engine(env, files), first);
        if (with_tool) run_ffmpeg_tool(ffmpeg, files, log, tool_best);
        if (with_library) keep_best(library, run_decode_only(files), first);
      }
      std::printf("stem_mix %s: %d stems x %.0f s at %d Hz, best of %d\n", fmt.c_str(), stems, seconds, kRate, rounds);
      if (with_engine) {
        std::printf("  engine mix (null output):      cpu %.3f s  wall %.3f s  %llu output frames\n", engine.cpu,
                    engine.wall, static_cast<unsigned long long>(engine.frames));
        std::printf("    opening and mixing thread:   cpu %.3f s\n", engine.caller_cpu);
        std::printf("    decoding threads:            cpu %.3f s\n", engine.cpu - engine.caller_cpu);
      }
      const ToolFigures tool = with_tool ? tool_figures(tool_best) : ToolFigures{};
      if (with_tool) {
        std::printf("  ffmpeg tool (%d runs, -f null): cpu %.3f s  wall %.3f s\n", stems, tool.cpu, tool.wall);
        std::printf("    start-up (as many -version):  cpu %.3f s\n", tool.startup);
        std::printf("    beyond start-up:              cpu %.3f s\n", tool.cpu - tool.startup);
      }
      if (with_library) {
        std::printf("  FFmpeg libraries, plain loop:  cpu %.3f s  wall %.3f s  %llu decoded frames\n", library.cpu,
                    library.wall, static_cast<unsigned long long>(library.frames));
      }
      if (with_engine && with_tool) {
        std::printf("  cpu ratio engine/ffmpeg tool:  %.2fx (goal <= 1.10x)\n", engine.cpu / tool.cpu);
        if (tool.cpu > tool.startup) {
          std::printf("  cpu ratio engine/tool beyond start-up: %.2fx\n", engine.cpu / (tool.cpu - tool.startup));
        }
      }
      if (with_engine && with_library) {
        std::printf("  cpu ratio engine/library loop: %.2fx\n", engine.cpu / library.cpu);
      }
      if (with_engine && paced > 0) {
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
