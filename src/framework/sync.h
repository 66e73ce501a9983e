// The framework's synchronisation objects.
//
// Contract
// - CMutex: created not owned, unnamed, default security. Lock() waits without limit; Unlock() releases.
//   Recursive for its owning thread, as a Windows mutex is.
// - CCriticalSection: Lock() waits without limit, Unlock() releases; recursive for its owning thread.
// - CSingleLock-like guard FwLockGuard<T> takes Lock() in its constructor and Unlock() in its destructor.
// Both backends implement these; the headless backend with std::recursive_mutex.
#pragma once

#include <memory>

class CMutex {
  public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;
    void Lock();
    void Unlock();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CCriticalSection {
  public:
    CCriticalSection();
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    void Lock();
    void Unlock();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

template <class T>
class FwLockGuard {
  public:
    explicit FwLockGuard(T& lock) : m_lock(lock) { m_lock.Lock(); }
    ~FwLockGuard() { m_lock.Unlock(); }
    FwLockGuard(const FwLockGuard&) = delete;
    FwLockGuard& operator=(const FwLockGuard&) = delete;

  private:
    T& m_lock;
};
