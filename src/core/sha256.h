// SHA-256 from the platform's crypto library: libcrypto (OpenSSL 3) on POSIX hosts, CNG (bcrypt.dll,
// loaded at run time from the system folder) on Windows. A hash is never computed by code of ours.
//
// Contract of Sha256(data, size, digest, error)
// - Hashes `size` bytes from `data` (null is allowed when size is 0) into `digest`.
// - Returns true on success. Returns false, with a sentence for a person in `error`, when the crypto
//   library cannot be had or refuses the call (on Windows: bcrypt.dll missing from the system folder, a
//   call missing from it, or an NTSTATUS failure); `digest` then holds nothing of use.
// Thread rules: any thread; no state is shared between calls except the resolved calls of bcrypt.dll.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t SHA256_DIGEST_SIZE = 32;

using Sha256Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

bool Sha256(const std::uint8_t* data, std::size_t size, Sha256Digest& digest, std::string& error);

// The digest as 64 lowercase hex characters, the way sha256sum prints it.
std::string Sha256Hex(const Sha256Digest& digest);
