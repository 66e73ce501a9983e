// SHA-256 through libcrypto's one-shot digest.
#include <openssl/evp.h>

#include "core/sha256.h"

bool Sha256(const std::uint8_t* data, std::size_t size, Sha256Digest& digest, std::string& error) {
    // EVP_Digest reads nothing when size is 0, but a null pointer is still handed on; give it a real one.
    static const std::uint8_t empty = 0;
    unsigned int length = 0;
    if (EVP_Digest(size == 0 ? &empty : data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != SHA256_DIGEST_SIZE) {
        error = "libcrypto could not compute the SHA-256 of the image";
        return false;
    }
    return true;
}
