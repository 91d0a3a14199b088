#include "audio_engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace marrowby::audio_engine {

bool counts_as_playing(PlaybackState state) {
  return state != PlaybackState::Paused && state != PlaybackState::WaitingToResume && state != PlaybackState::Stopped;
}

const char* playback_state_name(PlaybackState state) {
  switch (state) {
    case PlaybackState::Playing: return "playing";
    case PlaybackState::Pausing: return "pausing";
    case PlaybackState::Paused: return "paused";
    case PlaybackState::WaitingToResume: return "waiting_to_resume";
    case PlaybackState::Resuming: return "resuming";
    case PlaybackState::Stopping: return "stopping";
    case PlaybackState::Stopped: return "stopped";
  }
  return "unknown";
}

float sanitize_volume_db(float db) {
  if (std::isnan(db)) return kSilenceDb;
  return std::min(db, kMaxVolumeDb);
}

float db_to_amplitude(float db) {
  db = sanitize_volume_db(db);
  if (db <= kSilenceDb) return 0.0f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}

Result<StreamingSoundData> StreamingSoundData::from_file(platform::Env& env, const std::string& path) {
  auto source = FileMediaSource::open(env, path);
  if (!source) return fail(source.error());
  return from_media_source(std::move(*source));
}

Result<StreamingSoundData> StreamingSoundData::from_media_source(std::unique_ptr<MediaSource> source) {
  auto decoder = AudioDecoder::open(std::move(source));
  if (!decoder) return fail(decoder.error());
  return StreamingSoundData(std::move(*decoder));
}

namespace detail {

namespace {

// What passes from a decoding thread to the mixer at a time. A hand-off costs
// the same whatever it carries, so a chunk carries several blocks (16 of
// 16-bit samples or 8 of float ones in the same room); the mixer takes them
// one block at a time.
constexpr std::size_t kChunkBytes = 32 * 1024;
constexpr std::size_t kFloatChunkFrames = kChunkBytes / (2 * sizeof(float));
constexpr std::size_t kInt16ChunkFrames = kChunkBytes / (2 * sizeof(std::int16_t));
static_assert(kFloatChunkFrames % kBlockFrames == 0 && kInt16ChunkFrames % kBlockFrames == 0);
// One to two seconds of audio at 48 kHz decoded ahead.
constexpr std::size_t kQueueChunks = 12;
// The decoding thread is woken to refill once the mixer has left this many
// chunks: late enough that it refills most of the queue at a time, and early
// enough that the rest (a third of a second at least) covers its way back to
// work on an output with a clock.
constexpr std::size_t kRefillAt = kQueueChunks / 3;
// A mixer that waits for a stream (only on outputs without a clock) is woken
// once this many chunks are ready: as many as the decoding thread is woken to
// add, so neither side is woken more often than the other.
constexpr std::size_t kWakeBatch = kQueueChunks - kRefillAt;
// Every change a decoding thread waits for comes with a wake-up call that
// cannot be missed (see ManagerCore::wake), so this only bounds the cost of a
// fault; a short one would have every idle thread poll.
constexpr auto kDecoderBackstop = std::chrono::seconds(1);
constexpr auto kStreamWaitLimit = std::chrono::seconds(30);
constexpr double kMaxSeekSeconds = 1e9;
// Memory written by one side of a queue and read by the other sits on cache
// lines of its own, so that neither side's writes evict what the other reads.
constexpr std::size_t kCacheLine = 64;

// A stretch of a stream: as many frames as fit, or fewer when the stream ends
// or turns from 16-bit to float samples, but always whole blocks except in
// the last chunk before the end. Samples that the decoder has as 16-bit
// integers at the output rate stay in that form until the mixer scales them,
// which halves what passes between the threads and spares a pass that
// converts them.
struct alignas(kCacheLine) Chunk {
  std::uint64_t gen = 0;
  std::uint32_t frames = 0;
  bool end = false;
  bool int16 = false;  // whether the samples are 16-bit or float
  alignas(kCacheLine) unsigned char bytes[kChunkBytes];

  std::size_t capacity() const { return int16 ? kInt16ChunkFrames : kFloatChunkFrames; }
  float* f32() { return reinterpret_cast<float*>(bytes); }
  const float* f32() const { return reinterpret_cast<const float*>(bytes); }
  std::int16_t* s16() { return reinterpret_cast<std::int16_t*>(bytes); }
  const std::int16_t* s16() const { return reinterpret_cast<const std::int16_t*>(bytes); }

  // Turns the first `frames` frames of 16-bit samples into float ones in
  // place. From the last sample down: each float covers the bytes of two
  // 16-bit samples further up, which are converted by then.
  void widen(std::size_t frames) {
    for (std::size_t i = frames * 2; i-- > 0;) {
      std::int16_t v;
      std::memcpy(&v, bytes + i * sizeof v, sizeof v);
      const float f = static_cast<float>(v) * kInt16Scale;
      std::memcpy(bytes + i * sizeof f, &f, sizeof f);
    }
    int16 = false;
  }
};

// Single producer (the decoding thread), single consumer (the mixer).
class ChunkQueue {
 public:
  // The slots' samples are left unset: a chunk is filled before it is
  // published, so zeroing them would only cost time when a sound starts.
  ChunkQueue() : slots_(new Chunk[kQueueChunks]) {}

  std::size_t size() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }
  bool full() const { return size() >= kQueueChunks; }

  Chunk* slot_to_fill() {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= kQueueChunks) return nullptr;
    return &slots_[t % kQueueChunks];
  }
  void publish() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  const Chunk* front() const {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[h % kQueueChunks];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::unique_ptr<Chunk[]> slots_;
  alignas(kCacheLine) std::atomic<std::size_t> head_{0};  // written by the consumer
  alignas(kCacheLine) std::atomic<std::size_t> tail_{0};  // written by the producer
};

}  // namespace

// Commands waiting for the mixer, one per kind; `seq` orders kinds against
// each other. Guarded by ManagerCore::mutex.
struct Pending {
  std::optional<Tween> pause, resume, stop;
  std::optional<std::pair<float, Tween>> volume;
  std::optional<double> seek;
  std::uint64_t pause_seq = 0, resume_seq = 0, stop_seq = 0, volume_seq = 0, seek_seq = 0;
};

struct SoundShared {
  Pending pending;                  // under ManagerCore::mutex
  bool stop_requested_now = false;  // under ManagerCore::mutex
  std::atomic<int> state{static_cast<int>(PlaybackState::Playing)};
  std::atomic<double> position{0.0};
  std::atomic<bool> removed{false};
};

// What the mixer and a sound's decoding thread share.
struct Stream {
  std::unique_ptr<AudioDecoder> decoder;
  ChunkQueue queue;
  std::atomic<std::uint64_t> requested_gen{0};
  std::atomic<double> requested_seconds{0.0};
  std::atomic<bool> quit{false};
  std::mutex mutex;
  std::condition_variable wake_decoder;
  std::condition_variable data_ready;
  std::thread thread;

  ~Stream() {
    quit.store(true);
    { std::lock_guard lock(mutex); }
    wake_decoder.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Set (under `mutex`) while the mixer waits for data or the decoder for
  // room, so that the other side makes a wake-up call only when needed.
  std::atomic<bool> consumer_waiting{false};
  std::atomic<bool> producer_waiting{false};

  // A waiting mixer is woken in batches of chunks (kWakeBatch), not for every
  // one, so the two sides do not take turns block by block.
  void notify_data(bool last) {
    // A stale view of the consumer's position only makes the queue look
    // fuller, so a batch that is complete is never missed here.
    if (!last && queue.size() < kWakeBatch) return;
    // Orders the chunk just published before reading the flag; the waiting
    // side orders its flag before looking at the queue (see wait_for_chunk).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!consumer_waiting.load(std::memory_order_seq_cst)) return;
    { std::lock_guard lock(mutex); }
    data_ready.notify_all();
  }

  void run(double start_seconds) {
    std::uint64_t gen = 0;
    bool ended = false;
    bool input_done = false;
    // 16-bit frames short of a whole block, left over when the stream turned
    // to float samples that did not fit behind them: the next chunk starts
    // with them.
    std::int16_t carry[kBlockFrames * 2];
    std::size_t carried = 0;
    // A fresh decoder whose start seek fails still stands at the first byte
    // and drops what comes before the start as it decodes.
    if (start_seconds > 0) (void)decoder->seek(start_seconds);

    while (!quit.load(std::memory_order_acquire)) {
      const std::uint64_t want = requested_gen.load(std::memory_order_acquire);
      if (want != gen) {
        gen = want;
        ended = false;
        input_done = false;
        carried = 0;
        if (!decoder->seek(requested_seconds.load(std::memory_order_acquire))) input_done = true;
        continue;
      }
      if (ended || queue.full()) {
        std::unique_lock lock(mutex);
        producer_waiting.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_decoder.wait_for(lock, kDecoderBackstop, [&] {
          return quit.load() || requested_gen.load() != gen || (!ended && queue.size() <= kRefillAt);
        });
        producer_waiting.store(false, std::memory_order_relaxed);
        continue;
      }
      Chunk* chunk = queue.slot_to_fill();
      if (chunk == nullptr) continue;
      // The decoder writes straight into the slot; what does not fit stays
      // with it for the next chunk.
      std::size_t frames = carried;
      chunk->int16 = carried > 0;
      std::memcpy(chunk->s16(), carry, carried * 2 * sizeof(std::int16_t));
      carried = 0;
      while (!input_done && frames < chunk->capacity()) {
        auto next = decoder->next();
        Result<std::size_t> n = std::size_t{0};
        if (next && *next != AudioDecoder::Next::End) {
          if (frames == 0) chunk->int16 = *next == AudioDecoder::Next::Int16;
          if (chunk->int16 && *next != AudioDecoder::Next::Int16) {
            if (frames > kFloatChunkFrames) {
              carried = frames % kBlockFrames;
              frames -= carried;
              std::memcpy(carry, chunk->s16() + frames * 2, carried * 2 * sizeof(std::int16_t));
              break;
            }
            chunk->widen(frames);
            if (frames == chunk->capacity()) break;
          }
          n = chunk->int16 ? decoder->read_int16(chunk->s16() + frames * 2, chunk->capacity() - frames)
                           : decoder->read(chunk->f32() + frames * 2, chunk->capacity() - frames);
        }
        // A decoding error ends the stream where it happened.
        if (!next || !n || *n == 0) {
          input_done = true;
        } else {
          frames += *n;
        }
        if (requested_gen.load(std::memory_order_acquire) != gen) break;
      }
      if (requested_gen.load(std::memory_order_acquire) != gen) continue;
      chunk->gen = gen;
      chunk->frames = static_cast<std::uint32_t>(frames);
      chunk->end = input_done;
      ended = chunk->end;
      queue.publish();
      notify_data(chunk->end);
    }
  }
};

// The mixer's inner loops over a whole block. A fixed length and unaliased
// pointers let the compiler run them on vector registers.
constexpr std::size_t kBlockSamples = kBlockFrames * 2;

void add_scaled_block(float* __restrict dst, const float* __restrict src, float gain) {
  for (std::size_t i = 0; i < kBlockSamples; ++i) dst[i] += src[i] * gain;
}

// The same for 16-bit samples, each first made the float the decoder would
// have answered for it.
void add_scaled_block(float* __restrict dst, const std::int16_t* __restrict src, float gain) {
  for (std::size_t i = 0; i < kBlockSamples; ++i) dst[i] += (static_cast<float>(src[i]) * kInt16Scale) * gain;
}

// Main volume, then a value that is not finite becomes silence, then the
// clip to [-1, 1].
void finish_block(float* __restrict out, float gain) {
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    float v = out[i] * gain;
    v = std::fabs(v) <= std::numeric_limits<float>::max() ? v : 0.0f;
    out[i] = std::min(std::max(v, -1.0f), 1.0f);
  }
}

struct Scheduled {
  std::int64_t frames_left = 0;
  Tween tween;
};

// A sound as the mixer owns it.
struct Sound {
  std::shared_ptr<SoundShared> shared;
  std::unique_ptr<Stream> stream;
  Pending incoming;

  PlaybackState state = PlaybackState::Playing;
  std::int64_t position_frames = 0;
  std::uint64_t gen = 0;
  std::uint32_t chunk_offset = 0;  // frames of the front chunk already mixed
  bool at_end = false;

  float volume_db = 0;
  float volume_from_db = 0, volume_to_db = 0;
  std::int64_t volume_total = 0, volume_done = 0;

  float fade = 1.0f;
  float fade_step = 0.0f;  // per frame, while pausing, resuming or stopping

  std::optional<Scheduled> scheduled_pause, scheduled_resume, scheduled_stop;
  std::optional<std::pair<float, Scheduled>> scheduled_volume;

  // A wake-up call for the decoding thread that could not be made sure of
  // yet (see ManagerCore::wake).
  bool wake_pending = false;
};

struct ManagerCore {
  std::recursive_mutex mutex;
  std::uint64_t next_seq = 1;
  std::size_t capacity = 128;
  std::vector<std::shared_ptr<SoundShared>> registry;
  std::vector<std::unique_ptr<Sound>> incoming_sounds;
  std::vector<std::unique_ptr<Sound>> finished;

  // The mixer's own; touched only from render() (or after the output stopped).
  std::vector<std::unique_ptr<Sound>> active;
  std::vector<std::unique_ptr<Sound>> graveyard;
  std::uint32_t rate = 48000;
  bool may_wait = false;
  float main_gain = 1.0f;
  float block[kBlockFrames * 2] = {};
  std::size_t block_pos = kBlockFrames;

  std::uint64_t seq() { return next_seq++; }

  void prune_registry() {
    std::erase_if(registry, [](const auto& s) { return s->removed.load(); });
  }

  std::size_t live_sounds() {
    prune_registry();
    return static_cast<std::size_t>(
        std::count_if(registry.begin(), registry.end(), [](const auto& s) { return !s->stop_requested_now; }));
  }

  void render(float* out, std::size_t frames) {
    while (frames > 0) {
      if (block_pos == kBlockFrames) {
        // Whole blocks are mixed straight into the output's buffer; `block`
        // holds one only when the output asks for part of it.
        if (frames >= kBlockFrames) {
          process_block(out);
          out += kBlockSamples;
          frames -= kBlockFrames;
          continue;
        }
        process_block(block);
        block_pos = 0;
      }
      const std::size_t n = std::min(frames, kBlockFrames - block_pos);
      std::memcpy(out, block + block_pos * 2, n * 2 * sizeof(float));
      out += n * 2;
      frames -= n;
      block_pos += n;
    }
  }

  std::int64_t frames_for(double seconds) const {
    if (!(seconds > 0)) return 0;
    return std::llround(std::min(seconds, kMaxSeekSeconds) * rate);
  }

  void notify_decoder(Sound& s, bool always = false) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!always && !s.stream->producer_waiting.load(std::memory_order_seq_cst)) return;
    wake(s);
  }

  // A decoding thread looks at what it waits for with its lock held and
  // keeps holding it until it sleeps, so a call made after the lock was taken
  // and released once since the change cannot fall between the two. A render
  // call that must not wait only tries the lock; while the decoding thread
  // holds it, the call is made anyway and made again at the next block until
  // the lock was had.
  void wake(Sound& s) {
    if (may_wait) {
      std::lock_guard lock(s.stream->mutex);
      s.wake_pending = false;
    } else {
      std::unique_lock lock(s.stream->mutex, std::try_to_lock);
      s.wake_pending = !lock.owns_lock();
    }
    s.stream->wake_decoder.notify_one();
  }

  static void pop_chunk(Sound& s) {
    s.stream->queue.pop();
    s.chunk_offset = 0;
  }

  void drop_stale(Sound& s) {
    while (const Chunk* c = s.stream->queue.front()) {
      if (c->gen == s.gen) break;
      pop_chunk(s);
    }
  }

  void begin_pause(Sound& s, const Tween& t) {
    s.scheduled_pause.reset();
    switch (s.state) {
      case PlaybackState::Paused:
      case PlaybackState::Stopping:
      case PlaybackState::Stopped: return;
      case PlaybackState::WaitingToResume:
        s.scheduled_resume.reset();
        s.state = PlaybackState::Paused;
        return;
      default: break;
    }
    if (t.duration_seconds > 0) {
      s.state = PlaybackState::Pausing;
      s.fade_step = -std::max(s.fade, 1e-6f) / static_cast<float>(t.duration_seconds * rate);
    } else {
      s.state = PlaybackState::Paused;
    }
  }

  void begin_resume(Sound& s, const Tween& t) {
    s.scheduled_resume.reset();
    if (s.state != PlaybackState::Paused && s.state != PlaybackState::Pausing &&
        s.state != PlaybackState::WaitingToResume) {
      return;
    }
    if (s.state != PlaybackState::Pausing) s.fade = 0.0f;
    if (t.duration_seconds > 0) {
      s.state = PlaybackState::Resuming;
      s.fade_step = (1.0f - s.fade) / static_cast<float>(t.duration_seconds * rate);
      if (s.fade_step <= 0) s.fade_step = 1.0f;
    } else {
      s.state = PlaybackState::Playing;
      s.fade = 1.0f;
    }
  }

  void begin_stop(Sound& s, const Tween& t) {
    s.scheduled_stop.reset();
    if (s.state == PlaybackState::Stopped) return;
    const bool silent = s.state == PlaybackState::Paused || s.state == PlaybackState::WaitingToResume;
    if (t.duration_seconds > 0 && !silent) {
      s.state = PlaybackState::Stopping;
      s.fade_step = -std::max(s.fade, 1e-6f) / static_cast<float>(t.duration_seconds * rate);
    } else {
      s.state = PlaybackState::Stopped;
    }
  }

  void begin_volume(Sound& s, float db, const Tween& t) {
    s.scheduled_volume.reset();
    db = sanitize_volume_db(db);
    if (t.duration_seconds > 0) {
      s.volume_from_db = std::max(s.volume_db, kSilenceDb);
      s.volume_to_db = std::max(db, kSilenceDb);
      s.volume_total = std::max<std::int64_t>(1, std::llround(t.duration_seconds * rate));
      s.volume_done = 0;
    } else {
      s.volume_db = db;
      s.volume_total = 0;
    }
  }

  void do_seek(Sound& s, double seconds) {
    s.position_frames = frames_for(seconds);
    s.at_end = false;
    ++s.gen;
    s.stream->requested_seconds.store(static_cast<double>(s.position_frames) / rate, std::memory_order_release);
    s.stream->requested_gen.store(s.gen, std::memory_order_release);
    drop_stale(s);
    notify_decoder(s, true);
  }

  std::int64_t delay_frames(const Tween& t) const { return std::llround(t.start_delay_seconds * rate); }

  void tick_scheduled(Sound& s) {
    auto due = [](std::optional<Scheduled>& sc) {
      if (!sc) return false;
      sc->frames_left -= static_cast<std::int64_t>(kBlockFrames);
      return sc->frames_left <= 0;
    };
    if (s.scheduled_volume) {
      s.scheduled_volume->second.frames_left -= static_cast<std::int64_t>(kBlockFrames);
      if (s.scheduled_volume->second.frames_left <= 0) {
        auto [db, sc] = *s.scheduled_volume;
        sc.tween.start_delay_seconds = 0;
        begin_volume(s, db, sc.tween);
      }
    }
    if (due(s.scheduled_stop)) {
      Tween t = s.scheduled_stop->tween;
      t.start_delay_seconds = 0;
      begin_stop(s, t);
    }
    if (due(s.scheduled_pause)) {
      Tween t = s.scheduled_pause->tween;
      t.start_delay_seconds = 0;
      begin_pause(s, t);
    }
    if (due(s.scheduled_resume)) {
      Tween t = s.scheduled_resume->tween;
      t.start_delay_seconds = 0;
      begin_resume(s, t);
    }
  }

  void apply_commands(Sound& s) {
    tick_scheduled(s);
    Pending p = std::move(s.incoming);
    s.incoming = Pending{};
    enum Kind { kPause, kResume, kStop, kVolume, kSeek };
    std::pair<std::uint64_t, Kind> order[5];
    int n = 0;
    if (p.pause) order[n++] = {p.pause_seq, kPause};
    if (p.resume) order[n++] = {p.resume_seq, kResume};
    if (p.stop) order[n++] = {p.stop_seq, kStop};
    if (p.volume) order[n++] = {p.volume_seq, kVolume};
    if (p.seek) order[n++] = {p.seek_seq, kSeek};
    std::sort(order, order + n);
    for (int i = 0; i < n; ++i) {
      switch (order[i].second) {
        case kPause:
          if (p.pause->start_delay_seconds > 0) {
            s.scheduled_pause = Scheduled{delay_frames(*p.pause), *p.pause};
          } else {
            begin_pause(s, *p.pause);
          }
          break;
        case kResume:
          if (p.resume->start_delay_seconds > 0) {
            if (s.state == PlaybackState::Paused || s.state == PlaybackState::Pausing) {
              s.state = PlaybackState::WaitingToResume;
              s.scheduled_resume = Scheduled{delay_frames(*p.resume), *p.resume};
            }
          } else {
            begin_resume(s, *p.resume);
          }
          break;
        case kStop:
          if (p.stop->start_delay_seconds > 0) {
            s.scheduled_stop = Scheduled{delay_frames(*p.stop), *p.stop};
          } else {
            begin_stop(s, *p.stop);
          }
          break;
        case kVolume:
          if (p.volume->second.start_delay_seconds > 0) {
            s.scheduled_volume =
                std::pair{p.volume->first, Scheduled{delay_frames(p.volume->second), p.volume->second}};
          } else {
            begin_volume(s, p.volume->first, p.volume->second);
          }
          break;
        case kSeek: do_seek(s, *p.seek); break;
      }
    }
  }

  static bool audible(PlaybackState st) {
    return st == PlaybackState::Playing || st == PlaybackState::Pausing || st == PlaybackState::Resuming ||
           st == PlaybackState::Stopping;
  }

  bool wait_for_chunk(Sound& s) {
    std::unique_lock lock(s.stream->mutex);
    s.stream->consumer_waiting.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The limit only bounds a fault of the decoding side (every chunk it
    // publishes to a waiting mixer comes with a wake-up call); the wait goes
    // back to sleep after a spurious wake-up and looks once more at the end.
    const bool found = s.stream->data_ready.wait_for(lock, kStreamWaitLimit, [&] {
      drop_stale(s);
      return s.stream->queue.front() != nullptr;
    });
    s.stream->consumer_waiting.store(false, std::memory_order_relaxed);
    return found;
  }

  void mix(Sound& s, float* out) {
    if (!audible(s.state)) return;
    if (s.at_end) {
      s.state = s.state == PlaybackState::Stopping ? PlaybackState::Stopped : PlaybackState::Paused;
      return;
    }
    const Chunk* c = s.stream->queue.front();
    if (c == nullptr) return;

    const float amp0 = db_to_amplitude(s.volume_db);
    if (s.volume_total > 0) {
      s.volume_done += static_cast<std::int64_t>(kBlockFrames);
      const double t = std::min(1.0, static_cast<double>(s.volume_done) / static_cast<double>(s.volume_total));
      s.volume_db = static_cast<float>(s.volume_from_db + (s.volume_to_db - s.volume_from_db) * t);
      if (t >= 1.0) s.volume_total = 0;
    }
    const float amp1 = db_to_amplitude(s.volume_db);
    const bool fading = s.state != PlaybackState::Playing;
    // The next block of the chunk: a whole one but at the very end.
    const std::uint32_t at = s.chunk_offset;
    const std::uint32_t frames = std::min<std::uint32_t>(kBlockFrames, c->frames - at);
    const float* f32 = c->f32() + at * 2;
    const std::int16_t* s16 = c->s16() + at * 2;
    auto sample = [&](std::size_t i) { return c->int16 ? static_cast<float>(s16[i]) * kInt16Scale : f32[i]; };
    if (!fading && amp0 == amp1) {
      if (amp0 != 0.0f) {
        if (frames == kBlockFrames && c->int16) {
          add_scaled_block(out, s16, amp0);
        } else if (frames == kBlockFrames) {
          add_scaled_block(out, f32, amp0);
        } else {
          for (std::uint32_t i = 0; i < frames * 2; ++i) out[i] += sample(i) * amp0;
        }
      }
    } else {
      const float amp_step = (amp1 - amp0) / static_cast<float>(kBlockFrames);
      float amp = amp0;
      for (std::size_t i = 0; i < frames; ++i) {
        const float g = amp * s.fade;
        out[2 * i] += sample(2 * i) * g;
        out[2 * i + 1] += sample(2 * i + 1) * g;
        amp += amp_step;
        if (fading) s.fade = std::clamp(s.fade + s.fade_step, 0.0f, 1.0f);
      }
      if (fading) {
        if (s.state == PlaybackState::Pausing && s.fade <= 0.0f) s.state = PlaybackState::Paused;
        if (s.state == PlaybackState::Stopping && s.fade <= 0.0f) s.state = PlaybackState::Stopped;
        if (s.state == PlaybackState::Resuming && s.fade >= 1.0f) s.state = PlaybackState::Playing;
      }
    }
    s.position_frames += frames;
    s.chunk_offset += frames;
    if (s.chunk_offset < c->frames) return;
    const bool end = c->end;
    pop_chunk(s);
    if (s.stream->queue.size() <= kRefillAt) notify_decoder(s);
    if (end) {
      s.at_end = true;
      if (s.state == PlaybackState::Stopping) {
        s.state = PlaybackState::Stopped;
      } else if (s.state != PlaybackState::Stopped) {
        s.state = PlaybackState::Paused;
      }
    }
  }

  void publish(Sound& s) {
    s.shared->position.store(static_cast<double>(s.position_frames) / rate, std::memory_order_release);
    s.shared->state.store(static_cast<int>(s.state), std::memory_order_release);
  }

  // Mixes the next block into `out` (kBlockSamples floats).
  void process_block(float* out) {
    std::fill(out, out + kBlockSamples, 0.0f);
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    const bool locked = may_wait ? (lock.lock(), true) : lock.try_lock();
    if (locked) {
      for (auto& s : active) {
        s->incoming = std::move(s->shared->pending);
        s->shared->pending = Pending{};
      }
      for (auto& s : incoming_sounds) {
        s->incoming = std::move(s->shared->pending);
        s->shared->pending = Pending{};
        active.push_back(std::move(s));
      }
      incoming_sounds.clear();
      for (auto& s : graveyard) finished.push_back(std::move(s));
      graveyard.clear();
      lock.unlock();
    }

    for (auto& s : active) {
      if (s->wake_pending) wake(*s);
      apply_commands(*s);
    }

    bool stall = false;
    for (auto& s : active) {
      drop_stale(*s);
      if (!audible(s->state) || s->at_end || s->stream->queue.front() != nullptr) continue;
      if (!(may_wait && wait_for_chunk(*s))) stall = true;
    }
    if (!stall) {
      for (auto& s : active) mix(*s, out);
    }

    std::size_t keep = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
      Sound& s = *active[i];
      publish(s);
      if (s.state == PlaybackState::Stopped) {
        s.shared->removed.store(true);
        s.stream->quit.store(true);
        notify_decoder(s, true);
        graveyard.push_back(std::move(active[i]));
      } else {
        if (keep != i) active[keep] = std::move(active[i]);
        ++keep;
      }
    }
    active.resize(keep);

    finish_block(out, main_gain);
  }
};

}  // namespace detail

using detail::ManagerCore;
using detail::SoundShared;

PlaybackState SoundHandle::state() const {
  if (!shared_) return PlaybackState::Stopped;
  return static_cast<PlaybackState>(shared_->state.load(std::memory_order_acquire));
}

double SoundHandle::position() const {
  if (!shared_) return 0.0;
  return shared_->position.load(std::memory_order_acquire);
}

void SoundHandle::pause(Tween tween) {
  if (!shared_) return;
  std::lock_guard lock(core_->mutex);
  shared_->pending.pause = tween;
  shared_->pending.pause_seq = core_->seq();
}

void SoundHandle::resume(Tween tween) {
  if (!shared_) return;
  std::lock_guard lock(core_->mutex);
  shared_->pending.resume = tween;
  shared_->pending.resume_seq = core_->seq();
}

void SoundHandle::stop(Tween tween) {
  if (!shared_) return;
  std::lock_guard lock(core_->mutex);
  shared_->pending.stop = tween;
  shared_->pending.stop_seq = core_->seq();
  if (tween.start_delay_seconds <= 0 && tween.duration_seconds <= 0) shared_->stop_requested_now = true;
}

void SoundHandle::set_volume(float db, Tween tween) {
  if (!shared_) return;
  std::lock_guard lock(core_->mutex);
  shared_->pending.volume = std::pair{db, tween};
  shared_->pending.volume_seq = core_->seq();
}

void SoundHandle::seek_to(double seconds) {
  if (!shared_) return;
  std::lock_guard lock(core_->mutex);
  shared_->pending.seek = seconds > 0 ? seconds : 0.0;
  shared_->pending.seek_seq = core_->seq();
}

AudioManager::CommandBatch::CommandBatch(std::shared_ptr<detail::ManagerCore> core) : core_(std::move(core)) {
  core_->mutex.lock();
}

AudioManager::CommandBatch::~CommandBatch() { core_->mutex.unlock(); }

AudioManager::CommandBatch AudioManager::batch() {
  collect_finished();
  return CommandBatch(core_);
}

void AudioManager::collect_finished() {
  std::vector<std::unique_ptr<detail::Sound>> done;
  {
    std::lock_guard lock(core_->mutex);
    done.swap(core_->finished);
    core_->finished.reserve(core_->capacity * 2);
  }
  // Destroyed outside the lock: each joins its decoding thread and closes
  // its files.
  done.clear();
}

Result<std::unique_ptr<AudioManager>> AudioManager::create(AudioManagerSettings settings,
                                                           std::shared_ptr<platform::AudioOutput> output) {
  if (!output) return fail("no audio output");
  auto core = std::make_shared<ManagerCore>();
  core->capacity = settings.sound_capacity;
  core->rate = output->sample_rate();
  core->may_wait = output->render_may_wait();
  core->main_gain = db_to_amplitude(settings.main_volume_db);
  core->active.reserve(settings.sound_capacity * 2);
  core->graveyard.reserve(settings.sound_capacity * 2);
  core->finished.reserve(settings.sound_capacity * 2);
  ManagerCore* raw = core.get();
  if (auto st = output->start([raw](float* out, std::size_t frames) { raw->render(out, frames); }); !st) {
    return fail(st.error());
  }
  return std::unique_ptr<AudioManager>(new AudioManager(std::move(core), std::move(output)));
}

Result<std::unique_ptr<AudioManager>> AudioManager::create_on_default_output(const platform::Env& env,
                                                                             AudioManagerSettings settings) {
  auto output = platform::open_audio_output(env);
  if (!output) return fail(output.error());
  return create(settings, std::move(*output));
}

AudioManager::~AudioManager() {
  output_->stop();
  std::vector<std::unique_ptr<detail::Sound>> doomed;
  {
    std::lock_guard lock(core_->mutex);
    for (auto* list : {&core_->active, &core_->incoming_sounds, &core_->graveyard, &core_->finished}) {
      for (auto& s : *list) {
        s->shared->removed.store(true);
        s->shared->state.store(static_cast<int>(PlaybackState::Stopped));
        doomed.push_back(std::move(s));
      }
      list->clear();
    }
    core_->registry.clear();
  }
  doomed.clear();  // joins the decoding threads outside the lock
}

std::size_t AudioManager::num_sounds() const {
  std::lock_guard lock(core_->mutex);
  core_->prune_registry();
  return core_->registry.size();
}

std::uint32_t AudioManager::sample_rate() const { return core_->rate; }

Result<SoundHandle> AudioManager::play(StreamingSoundData data) {
  collect_finished();

  std::lock_guard lock(core_->mutex);
  if (core_->live_sounds() >= core_->capacity) return fail(kSoundLimitText);
  if (!data.decoder_ || !data.decoder_->set_output_rate(core_->rate)) return fail(kSoundInitText);

  const StreamingSoundSettings settings = data.settings_;
  auto sound = std::make_unique<detail::Sound>();
  sound->shared = std::make_shared<SoundShared>();
  sound->stream = std::make_unique<detail::Stream>();
  sound->stream->decoder = std::move(data.decoder_);
  sound->state = settings.start_paused ? PlaybackState::Paused : PlaybackState::Playing;
  sound->position_frames = core_->frames_for(settings.start_position_seconds);
  sound->volume_db = sanitize_volume_db(settings.volume_db);
  const double start = static_cast<double>(sound->position_frames) / core_->rate;
  core_->publish(*sound);
  try {
    detail::Stream* stream = sound->stream.get();
    stream->thread = std::thread([stream, start] { stream->run(start); });
  } catch (const std::system_error&) {
    return fail(kSoundInitText);
  }
  SoundHandle handle(core_, sound->shared);
  core_->registry.push_back(sound->shared);
  core_->incoming_sounds.push_back(std::move(sound));
  return handle;
}

}  // namespace marrowby::audio_engine
