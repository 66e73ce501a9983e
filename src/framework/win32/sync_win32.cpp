// The framework's locks over Windows' own: a mutex object and a critical section, both recursive for
// their owning thread.
#include <windows.h>

#include "framework/win32/win32_internal.h"

#include "framework/sync.h"

struct CMutex::Impl {
    HANDLE handle = nullptr;
};

CMutex::CMutex() : m_impl(new Impl) {
    // The mutex has no name, so other processes cannot open it by one, and FALSE leaves it unowned
    // until the first Lock.
    m_impl->handle = CreateMutexW(nullptr, FALSE, nullptr);
}

CMutex::~CMutex() {
    if (m_impl->handle != nullptr) CloseHandle(m_impl->handle);
}

void CMutex::Lock() {
    if (m_impl->handle != nullptr) WaitForSingleObject(m_impl->handle, INFINITE);
}

// Must run on the thread that holds the mutex, once for each Lock.
void CMutex::Unlock() {
    if (m_impl->handle != nullptr) ReleaseMutex(m_impl->handle);
}

struct CCriticalSection::Impl {
    // A critical section must not move once initialised; inside the heap-allocated Impl its
    // address stays fixed.
    CRITICAL_SECTION section;
};

CCriticalSection::CCriticalSection() : m_impl(new Impl) {
    InitializeCriticalSection(&m_impl->section);
}

CCriticalSection::~CCriticalSection() {
    DeleteCriticalSection(&m_impl->section);
}

void CCriticalSection::Lock() {
    EnterCriticalSection(&m_impl->section);
}

void CCriticalSection::Unlock() {
    LeaveCriticalSection(&m_impl->section);
}
