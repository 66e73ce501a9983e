// The framework's locks on a POSIX host: both recursive for their owning thread, as Windows' are.
#include <mutex>

#include "framework/sync.h"

struct CMutex::Impl {
    std::recursive_mutex mutex;
};
CMutex::CMutex() : m_impl(std::make_unique<Impl>()) {}
CMutex::~CMutex() = default;
void CMutex::Lock() {
    m_impl->mutex.lock();
}
void CMutex::Unlock() {
    m_impl->mutex.unlock();
}

struct CCriticalSection::Impl {
    std::recursive_mutex mutex;
};
CCriticalSection::CCriticalSection() : m_impl(std::make_unique<Impl>()) {}
CCriticalSection::~CCriticalSection() = default;
void CCriticalSection::Lock() {
    m_impl->mutex.lock();
}
void CCriticalSection::Unlock() {
    m_impl->mutex.unlock();
}
