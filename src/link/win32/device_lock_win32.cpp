// The device lock on Windows: a named mutex per device, and beside it a few bytes of named shared memory
// in which the holder publishes its process id, because Windows tells nobody who owns a mutex.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "link/device_lock.h"

namespace {

// Global\ reaches every session (a service, another user's desktop); where the system refuses it, as it
// may a sandboxed process, this session's Local\ is the best there is.
constexpr const wchar_t* kNamespaces[] = {L"Global\\", L"Local\\"};

// All that a holder or a trier needs of the mutex. CreateMutexW would ask for every right, which a program
// is refused on a mutex that a program of another user, or an elevated one, made.
constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// What the programs that try the lock, or take it later, whoever runs them, may do with the holder's note.
constexpr DWORD kNoteRights = SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE;

// Security attributes that give Everyone (S-1-1-0) `rights` of a new object. With the default DACL, a
// mutex made by an elevated program is open to administrators and the system only: a program that is not
// elevated would be refused the Global\ mutex, fall back to Local\ and lock a different object. Built by
// hand, because the functions that build one are advapi32's, which the programs do not import.
class EveryoneMay {
  public:
    explicit EveryoneMay(DWORD rights) {
        m_acl.header.AclRevision = ACL_REVISION;
        m_acl.header.AclSize = sizeof m_acl;
        m_acl.header.AceCount = 1;
        m_acl.ace.AceType = ACCESS_ALLOWED_ACE_TYPE;
        m_acl.ace.AceSize = sizeof m_acl - sizeof m_acl.header;
        m_acl.mask = rights;
        m_acl.everyone.Revision = SID_REVISION;
        m_acl.everyone.SubAuthorityCount = 1;
        m_acl.everyone.IdentifierAuthority = SECURITY_WORLD_SID_AUTHORITY;
        m_acl.everyone.SubAuthority[0] = SECURITY_WORLD_RID;
        m_descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
        m_descriptor.Control = SE_DACL_PRESENT;
        m_descriptor.Dacl = &m_acl.header;
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    EveryoneMay(const EveryoneMay&) = delete;
    EveryoneMay& operator=(const EveryoneMay&) = delete;
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

  private:
    // An ACL with one access-allowed ACE: the ACE's header and mask, then the SID in place.
    struct OneAceAcl {
        ACL header;
        ACE_HEADER ace;
        ACCESS_MASK mask;
        SID everyone;  // one sub-authority, as SID declares
    };
    static_assert(sizeof(OneAceAcl) == sizeof(ACL) + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sizeof(SID),
                  "the ACE must follow the ACL's header, and the SID its mask, with no gap");
    OneAceAcl m_acl{};
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

// Lock names are ours and ASCII.
std::wstring Widen(const std::string& text) {
    std::wstring wide;
    for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

// The names this process holds. A Windows mutex is recursive for the thread that owns it: without this,
// a second lock of one device in the owning thread would be taken too, where a flock on Linux is busy.
SRWLOCK g_heldLock = SRWLOCK_INIT;
std::set<std::string>& HeldHere() {
    static std::set<std::string> names;
    return names;
}
bool IsHeldHere(const std::string& name) {
    AcquireSRWLockShared(&g_heldLock);
    const bool held = HeldHere().count(name) != 0;
    ReleaseSRWLockShared(&g_heldLock);
    return held;
}
void SetHeldHere(const std::string& name, bool held) {
    AcquireSRWLockExclusive(&g_heldLock);
    if (held) {
        HeldHere().insert(name);
    } else {
        HeldHere().erase(name);
    }
    ReleaseSRWLockExclusive(&g_heldLock);
}

// The holder's process id, in shared memory named after the lock: "<namespace>Drevik-<name>-holder". To
// make it in the global namespace takes a privilege that a standard user has not got, so it may live in
// the session's while the mutex is global; a trier looks in both. It goes with the holder's process,
// however that ends. Publishing is best effort: a note that cannot be made never affects the lock.
class HolderNote {
  public:
    explicit HolderNote(const std::wstring& noteName) {
        EveryoneMay rights(kNoteRights);
        for (const wchar_t* space : kNamespaces) {
            m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, rights.Attributes(), PAGE_READWRITE, 0,
                                           sizeof(LONG), (space + noteName).c_str());
            if (m_mapping != nullptr) break;
        }
        if (m_mapping == nullptr) return;
        m_pid = static_cast<volatile LONG*>(MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
        if (m_pid != nullptr) InterlockedExchange(m_pid, static_cast<LONG>(GetCurrentProcessId()));
    }
    // Cleared before the mutex is released, so that a later holder's id is never wiped by this one.
    ~HolderNote() {
        if (m_pid != nullptr) {
            InterlockedExchange(m_pid, 0);
            UnmapViewOfFile(const_cast<LONG*>(m_pid));
        }
        if (m_mapping != nullptr) CloseHandle(m_mapping);
    }
    HolderNote(const HolderNote&) = delete;
    HolderNote& operator=(const HolderNote&) = delete;

    // The id a holder published; none when it has not yet, or could not.
    static std::optional<std::uint64_t> Read(const std::wstring& noteName) {
        for (const wchar_t* space : kNamespaces) {
            HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, (space + noteName).c_str());
            if (mapping == nullptr) continue;
            LONG pid = 0;
            if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LONG))) {
                pid = *static_cast<const volatile LONG*>(view);
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
            if (pid != 0) return static_cast<std::uint64_t>(static_cast<DWORD>(pid));
        }
        return std::nullopt;
    }

  private:
    HANDLE m_mapping = nullptr;
    volatile LONG* m_pid = nullptr;
};

class MutexLock final : public DeviceLock {
  public:
    MutexLock(HANDLE mutex, std::string name, const std::wstring& noteName)
        : m_mutex(mutex), m_name(std::move(name)), m_note(noteName) {
        SetHeldHere(m_name, true);
    }
    // A mutex belongs to the thread that took it: only that thread can release it (the contract's thread
    // rule). Should it end first, Windows abandons the mutex and the next taker gets it.
    ~MutexLock() override {
        m_note.reset();
        SetHeldHere(m_name, false);
        ReleaseMutex(m_mutex);
        CloseHandle(m_mutex);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    HANDLE m_mutex;
    std::string m_name;
    std::optional<HolderNote> m_note;
};

std::string BusyMessage(const std::optional<std::uint64_t>& pid) {
    return "another program is updating it" +
           (pid ? " (process " + std::to_string(*pid) + ")" : std::string());
}

}  // namespace

LockAttempt LockNamedDevice(const std::string& name) {
    LockAttempt attempt;
    if (IsHeldHere(name)) {
        attempt.state = LockState::Busy;
        attempt.holderPid = GetCurrentProcessId();
        attempt.message = BusyMessage(attempt.holderPid);
        return attempt;
    }
    const std::wstring mutexName = L"Drevik-" + Widen(name);
    EveryoneMay rights(kMutexRights);
    HANDLE mutex = nullptr;
    DWORD error = 0;
    for (const wchar_t* space : kNamespaces) {
        mutex = CreateMutexExW(rights.Attributes(), (space + mutexName).c_str(), 0, kMutexRights);
        if (mutex != nullptr || (error = GetLastError()) != ERROR_ACCESS_DENIED) break;
    }
    if (mutex == nullptr) {
        attempt.message = "cannot make the lock " + name + " (Windows error " + std::to_string(error) + ")";
        return attempt;
    }
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        // Left by a holder that ended without releasing it, a crash: nobody drives the device any more. Its
        // controller may sit in its bootloader; the update that follows recovers it.
        case WAIT_ABANDONED:
            attempt.state = LockState::Taken;
            attempt.lock = std::make_unique<MutexLock>(mutex, name, mutexName + L"-holder");
            return attempt;
        case WAIT_TIMEOUT:
            attempt.state = LockState::Busy;
            attempt.holderPid = HolderNote::Read(mutexName + L"-holder");
            attempt.message = BusyMessage(attempt.holderPid);
            break;
        default:
            attempt.message =
                "cannot take the lock " + name + " (Windows error " + std::to_string(GetLastError()) + ")";
            break;
    }
    CloseHandle(mutex);
    return attempt;
}
