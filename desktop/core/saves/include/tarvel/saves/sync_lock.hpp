#pragma once
// The one lock of the cloud-save work of all games. Asynchronous: a waiter is a queued task, not a
// blocked thread, so a sync that holds the lock across a long transfer starves no pool thread.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarvel::saves {

class SyncLock {
 public:
  /// Holds the lock until destroyed (or moved from and the target destroyed).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    [[nodiscard]] bool holds() const { return lock_ != nullptr; }
    /// Lets go of the lock now; the next waiter starts.
    void release();

   private:
    friend class SyncLock;
    struct State;
    explicit Guard(std::shared_ptr<State> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<State> lock_;
  };

  /// Starts a task that has the lock: hands it on (for example posts it to a pool). Must not throw.
  using Resume = std::function<void(std::function<void()>)>;

  SyncLock();

  /// Runs `task` with the lock held: at once on this thread when the lock is free, otherwise queued and,
  /// once every earlier holder has let go, handed to `resume` (null: run on the releasing thread).
  /// Waiters are served in order.
  void async_lock(std::function<void(Guard)> task, Resume resume = nullptr);

  /// Blocks this thread until the lock is held; for threads their owner may block (tests, a
  /// background task between passes).
  Guard lock();

  /// The lock when it is free now; none otherwise.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<Guard::State> state_;
};

}  // namespace tarvel::saves
