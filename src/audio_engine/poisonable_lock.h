#pragma once
// A value behind a blocking lock that can also be tried without waiting, and
// that counts as poisoned for the rest of the process once a holder left it
// by an exception.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace marrowby::audio_engine {

template <class T>
class PoisonableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonableLock;
    Guard(PoisonableLock& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  enum class TryResult { Acquired, Busy, Poisoned };

  PoisonableLock() = default;
  explicit PoisonableLock(T value) : value_(std::move(value)) {}

  // Waits for the lock; nothing when it is poisoned (released again at once).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(*this, std::move(l));
  }

  // Takes the lock only if nobody holds it.
  std::pair<TryResult, std::optional<Guard>> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return {TryResult::Busy, std::nullopt};
    if (poisoned_) return {TryResult::Poisoned, std::nullopt};
    return {TryResult::Acquired, Guard(*this, std::move(l))};
  }

  bool is_poisoned() {
    std::lock_guard l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read with mutex_ held
  T value_{};
};

}  // namespace marrowby::audio_engine
