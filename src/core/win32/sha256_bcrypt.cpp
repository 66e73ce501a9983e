// SHA-256 through CNG. bcrypt.dll is loaded at run time from the system folder and its calls are resolved
// by name, so the program does not import it (it is not a known DLL: an import would be searched for
// beside the program first) and MinGW needs no import library for it.
//
// The few declarations below follow Microsoft's documentation of bcrypt.h; the header itself is not used.
#include <windows.h>

#include <limits>

#include "core/sha256.h"
#include "framework/system_dll.h"

namespace {

typedef LONG CngStatus;  // NTSTATUS: negative values are failures
typedef void* CngAlgHandle;
typedef void* CngHashHandle;

typedef CngStatus(WINAPI* OpenAlgorithmProviderFn)(CngAlgHandle* algorithm, LPCWSTR algId,
                                                   LPCWSTR implementation, ULONG flags);
typedef CngStatus(WINAPI* CloseAlgorithmProviderFn)(CngAlgHandle algorithm, ULONG flags);
typedef CngStatus(WINAPI* CreateHashFn)(CngAlgHandle algorithm, CngHashHandle* hash, PUCHAR hashObject,
                                        ULONG hashObjectSize, PUCHAR secret, ULONG secretSize, ULONG flags);
typedef CngStatus(WINAPI* HashDataFn)(CngHashHandle hash, PUCHAR input, ULONG inputSize, ULONG flags);
typedef CngStatus(WINAPI* FinishHashFn)(CngHashHandle hash, PUCHAR output, ULONG outputSize, ULONG flags);
typedef CngStatus(WINAPI* DestroyHashFn)(CngHashHandle hash);

const wchar_t CNG_SHA256_ALGORITHM[] = L"SHA256";  // BCRYPT_SHA256_ALGORITHM

struct CngCalls {
    OpenAlgorithmProviderFn openAlgorithmProvider = nullptr;
    CloseAlgorithmProviderFn closeAlgorithmProvider = nullptr;
    CreateHashFn createHash = nullptr;
    HashDataFn hashData = nullptr;
    FinishHashFn finishHash = nullptr;
    DestroyHashFn destroyHash = nullptr;
    const char* failure = nullptr;  // why the table is empty, for the message
};

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn& fn) {
    fn = fw::SystemDllCall<Fn>(module, name);
    return fn != nullptr;
}

CngCalls LoadCngCalls() {
    CngCalls calls;
    HMODULE module = static_cast<HMODULE>(fw::LoadSystemDll(L"bcrypt.dll"));
    if (module == nullptr) {
        calls.failure = "bcrypt.dll could not be loaded from the system folder";
        return calls;
    }
    if (!Resolve(module, "BCryptOpenAlgorithmProvider", calls.openAlgorithmProvider) ||
        !Resolve(module, "BCryptCloseAlgorithmProvider", calls.closeAlgorithmProvider) ||
        !Resolve(module, "BCryptCreateHash", calls.createHash) ||
        !Resolve(module, "BCryptHashData", calls.hashData) ||
        !Resolve(module, "BCryptFinishHash", calls.finishHash) ||
        !Resolve(module, "BCryptDestroyHash", calls.destroyHash)) {
        calls = CngCalls();
        calls.failure = "bcrypt.dll lacks a call that SHA-256 needs";
    }
    return calls;
}

const CngCalls& Cng() {
    // Resolved once; the DLL stays loaded for the life of the process.
    static const CngCalls calls = LoadCngCalls();
    return calls;
}

bool Failed(CngStatus status) {
    return status < 0;
}

}  // namespace

bool Sha256(const std::uint8_t* data, std::size_t size, Sha256Digest& digest, std::string& error) {
    const CngCalls& cng = Cng();
    if (cng.failure != nullptr) {
        error = cng.failure;
        return false;
    }

    CngAlgHandle algorithm = nullptr;
    if (Failed(cng.openAlgorithmProvider(&algorithm, CNG_SHA256_ALGORITHM, nullptr, 0))) {
        error = "CNG has no SHA-256 provider";
        return false;
    }
    // Since Windows 7 CNG allocates the hash object itself when none is given.
    CngHashHandle hash = nullptr;
    bool ok = !Failed(cng.createHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes a 32-bit length and a non-const pointer that it only reads.
    constexpr std::size_t CHUNK_MAX = std::numeric_limits<ULONG>::max();
    std::size_t done = 0;
    while (ok && done < size) {
        const ULONG chunk = static_cast<ULONG>(size - done < CHUNK_MAX ? size - done : CHUNK_MAX);
        ok = !Failed(cng.hashData(hash, const_cast<PUCHAR>(data + done), chunk, 0));
        done += chunk;
    }
    ok = ok && !Failed(cng.finishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash != nullptr) cng.destroyHash(hash);
    cng.closeAlgorithmProvider(algorithm, 0);
    if (!ok) error = "CNG could not compute the SHA-256 of the image";
    return ok;
}
