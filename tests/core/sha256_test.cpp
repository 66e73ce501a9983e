/*
 * Checks Sha256 and Sha256Hex together against published digests for the empty, short and very
 * long message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sha256.h"

namespace {

TEST(Sha256, StandardTestVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The third input is 56 bytes: with the 0x80 marker and 8-byte length that makes 65, so
    // padding spills into a second 64-byte block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // Cut to 16 characters so a failure doesn't print the million-byte input.
        SCOPED_TRACE(c.input.substr(0, 16));
        Sha256Digest digest{};
        std::string error;
        ASSERT_TRUE(
            Sha256(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size(), digest, error))
            << error;
        EXPECT_EQ(Sha256Hex(digest), c.digest);
    }
}

}  // namespace
