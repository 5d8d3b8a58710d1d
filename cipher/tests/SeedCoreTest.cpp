/*
 * Tests the block layer directly: single-block encryption and decryption against the four RFC 4269
 * vectors, then CBC over several block counts against OpenSSL's SEED-CBC with padding off, in
 * separate and shared buffers.
 */
#include "SeedCore.h"
#include "OpenSslSeed.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

namespace {

using Block = std::array<std::uint8_t, 16>;

// Holds the key, plain text and expected cipher text of one single-block case.
struct Vector {
    Block key, plain, cipher;
};

// The four test vectors of RFC 4269, appendix B.
const Vector kRfcVectors[] = {
    {{},
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
      0x0F},
     {0x5E, 0xBA, 0xC6, 0xE0, 0x05, 0x4E, 0x16, 0x68, 0x19, 0xAF, 0xF1, 0xCC, 0x6D, 0x34, 0x6C,
      0xDB}},
    {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
      0x0F},
     {},
     {0xC1, 0x1F, 0x22, 0xF2, 0x01, 0x40, 0x50, 0x50, 0x84, 0x48, 0x35, 0x97, 0xE4, 0x37, 0x0F,
      0x43}},
    {{0x47, 0x06, 0x48, 0x08, 0x51, 0xE6, 0x1B, 0xE8, 0x5D, 0x74, 0xBF, 0xB3, 0xFD, 0x95, 0x61,
      0x85},
     {0x83, 0xA2, 0xF8, 0xA2, 0x88, 0x64, 0x1F, 0xB9, 0xA4, 0xE9, 0xA5, 0xCC, 0x2F, 0x13, 0x1C,
      0x7D},
     {0xEE, 0x54, 0xD1, 0x3E, 0xBC, 0xAE, 0x70, 0x6D, 0x22, 0x6B, 0xC3, 0x14, 0x2C, 0xD4, 0x0D,
      0x4A}},
    {{0x28, 0xDB, 0xC3, 0xBC, 0x49, 0xFF, 0xD8, 0x7D, 0xCF, 0xA5, 0x09, 0xB1, 0x1D, 0x42, 0x2B,
      0xE7},
     {0xB4, 0x1E, 0x6B, 0xE2, 0xEB, 0xA8, 0x4A, 0x14, 0x8E, 0x2E, 0xED, 0x84, 0x59, 0x3C, 0x5E,
      0xC7},
     {0x9B, 0x9B, 0x7B, 0xFC, 0xD1, 0x81, 0x3C, 0xB9, 0x5D, 0x0B, 0x36, 0x18, 0xF4, 0x0F, 0x51,
      0x22}},
};

// Each vector is checked in both directions with the same round keys, so a wrong key order in
// decryption shows even when encryption matches.
TEST(SeedBlock, ReproducesRfcVectors) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(testing::PrintToString(v.key));
        kseed::RoundKeys keys;
        kseed::ExpandKey(v.key.data(), keys);
        Block out{};
        kseed::EncryptBlock(keys, v.plain.data(), out.data());
        EXPECT_EQ(out, v.cipher);
        kseed::DecryptBlock(keys, v.cipher.data(), out.data());
        EXPECT_EQ(out, v.plain);
    }
}

// The decryption works on four blocks at a time with a single-block tail, so
// the counts cover every tail length and several groups; random keys and IVs
// reach the whole key schedule and every table entry.
TEST(SeedCbc, MatchesOpenSslForEveryGrouping) {
    const std::string providers = oracle::LoadSeedProviders();
    ASSERT_TRUE(providers.empty()) << providers;
    std::mt19937 random(4269);
    // Counts 1 to 9 give tails of 0 to 3 blocks after zero, one or two groups of four; 31 is seven
    // groups plus three tail blocks, and 256 is 64 groups with no tail.
    for (std::size_t blocks : {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 256}) {
        SCOPED_TRACE(blocks);
        Block key, iv;
        for (auto& b : key)
            b = static_cast<std::uint8_t>(random());
        for (auto& b : iv)
            b = static_cast<std::uint8_t>(random());
        oracle::Bytes plain(blocks * 16);
        for (auto& b : plain)
            b = static_cast<std::uint8_t>(random());

        kseed::RoundKeys keys;
        kseed::ExpandKey(key.data(), keys);
        oracle::Bytes cipher(plain.size());
        kseed::CbcEncrypt(keys, iv.data(), plain.data(), cipher.data(), blocks);
        // Padding is off because the input is whole blocks and CbcEncrypt adds none.
        ASSERT_EQ(cipher, oracle::SeedCbc(true, key.data(), iv.data(), plain, false));

        oracle::Bytes back(plain.size());
        kseed::CbcDecrypt(keys, iv.data(), cipher.data(), back.data(), blocks);
        EXPECT_EQ(back, plain);

        // In place, as the chain value must be saved before it is overwritten.
        kseed::CbcDecrypt(keys, iv.data(), cipher.data(), cipher.data(), blocks);
        EXPECT_EQ(cipher, plain);
        // Encrypting in place must rebuild the cipher text, which the decryption into back then
        // confirms.
        kseed::CbcEncrypt(keys, iv.data(), cipher.data(), cipher.data(), blocks);
        kseed::CbcDecrypt(keys, iv.data(), cipher.data(), back.data(), blocks);
        EXPECT_EQ(back, plain);
    }
}

} // namespace
