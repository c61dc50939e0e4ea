// The index lock: shared for reads, exclusive for changes of the segments, and preferring the
// writer. Once the writer waits, new readers wait behind it, so a steady stream of searches, whose
// hold times overlap, can never keep indexing out (a reader-preferring lock lets them).
// Not recursive: a thread holding it shared must not take it shared again.
#pragma once

#include <pthread.h>

#include <system_error>

class IndexLock {
 public:
  IndexLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "index lock");
  }
  ~IndexLock() { pthread_rwlock_destroy(&lock_); }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "index lock");
  }
  pthread_rwlock_t lock_;
};
