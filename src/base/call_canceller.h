// Ends outgoing calls that must not outlast a deadline of their own, or the service. A call
// registers how to stop it (for the HTTP library's client: its stop(), which shuts the socket
// down) for as long as it runs; a watchdog thread stops it once its deadline has passed, and
// cancel_all() stops every call at once and refuses new ones (the service is stopping). A call
// whose stop came before it had a socket is stopped again every 50 ms until it ends.
//
// Thread-safe. The watchdog thread starts with the first call and ends with the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace http {

class CallCanceller {
 public:
  using Clock = std::chrono::steady_clock;

  CallCanceller() = default;
  ~CallCanceller();
  CallCanceller(const CallCanceller&) = delete;
  CallCanceller& operator=(const CallCanceller&) = delete;

  class Registration;

  // Registers a call until the returned registration ends: `stop` is run (from the watchdog
  // thread) once `deadline` has passed or cancel_all() is called; no deadline waits for
  // cancel_all() only. After cancel_all() nothing is registered and the registration is false:
  // the call must not be made.
  Registration track(std::function<void()> stop, std::optional<Clock::time_point> deadline);

  // Stops every registered call and refuses new ones. Returns at once.
  void cancel_all();
  bool cancelled() const;

 private:
  struct Entry {
    std::function<void()> stop;
    Clock::time_point deadline;
    std::optional<Clock::time_point> stopped_at;  // last time `stop` ran
    bool stopping = false;                        // `stop` is running now
  };
  void watch();
  void release(std::list<Entry>::iterator entry);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;  // guarded by mutex_
  bool cancelled_ = false;    // guarded by mutex_
  bool ending_ = false;       // guarded by mutex_
  std::thread watchdog_;      // started under mutex_

 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (owner_) owner_->release(entry_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class CallCanceller;
    Registration(CallCanceller* owner, std::list<Entry>::iterator entry)
        : owner_(owner), entry_(entry) {}
    CallCanceller* owner_ = nullptr;
    std::list<Entry>::iterator entry_;
  };
};

}  // namespace http
