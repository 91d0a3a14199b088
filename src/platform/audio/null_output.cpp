/*
 * Implements the null output. A real-time instance runs its own thread, which calls the render
 * function once per buffer period; a stepped instance renders only when the caller asks through
 * render_frames or render_into. Both share running_, render_ and the frame count under one mutex.
 * stop clears running_, wakes and joins the thread, and only then drops render_.
 */
#include <chrono>

#include "platform/audio/audio_output.h"

namespace marrowby::platform {

NullAudioOutput::NullAudioOutput(NullPacing pacing, std::uint32_t sample_rate, std::size_t buffer_frames)
    : pacing_(pacing), sample_rate_(sample_rate), buffer_frames_(buffer_frames == 0 ? 512 : buffer_frames) {}

NullAudioOutput::~NullAudioOutput() { stop(); }

Status NullAudioOutput::start(AudioRenderFn render) {
  std::unique_lock lock(mutex_);
  if (running_) return fail("the audio output is already started");
  render_ = std::move(render);
  running_ = true;
  if (pacing_ == NullPacing::RealTime) {
    lock.unlock();
    thread_ = std::thread([this] { run_paced(); });
  }
  return ok();
}

void NullAudioOutput::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  render_ = nullptr;
}

std::vector<float> NullAudioOutput::render_frames(std::size_t frames) {
  std::vector<float> out(frames * kAudioOutputChannels, 0.0f);
  render_into(out.data(), frames);
  return out;
}

void NullAudioOutput::render_into(float* interleaved, std::size_t frames) {
  std::lock_guard lock(mutex_);
  // Real-time outputs ignore these calls, so their own thread is the only renderer.
  if (!running_ || !render_ || pacing_ != NullPacing::Stepped) return;
  render_(interleaved, frames);
  frames_rendered_ += frames;
}

std::uint64_t NullAudioOutput::frames_rendered() const {
  std::lock_guard lock(mutex_);
  return frames_rendered_;
}

void NullAudioOutput::run_paced() {
  std::vector<float> buffer(buffer_frames_ * kAudioOutputChannels);
  // For example, 512 frames at 48000 Hz gives a period of about 10.7 ms.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(buffer_frames_) / sample_rate_));
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (running_) {
    // Copied under the lock and called without it, so stop can take the mutex while a render runs,
    // and the copy stays valid even if render_ is cleared.
    AudioRenderFn render = render_;
    lock.unlock();
    render(buffer.data(), buffer_frames_);
    lock.lock();
    frames_rendered_ += buffer_frames_;
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // After a long stall (a suspended machine), catch up with the clock
    // instead of rendering a burst of buffers.
    if (next + 50 * period < now) next = now;
    // Wakes early when stop clears running_ and notifies, so stop waits for at most the render
    // already under way.
    wake_.wait_until(lock, next, [this] { return !running_; });
  }
}

}  // namespace marrowby::platform
