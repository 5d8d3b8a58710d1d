// SEED as published in RFC 4269. The round function works on 32-bit words
// through the four SS tables, which are built at compile time from the two
// published S-boxes; each SS entry is the S-box byte spread over the four
// byte lanes under the masks m0..m3 of the G function.
#include "SeedCore.h"

#include <array>

namespace kseed {
namespace {

// Feeds only kSS0 and kSS2, which read it with the lane masks in the orders kM3, kM2, kM1, kM0 and
// kM1, kM0, kM3, kM2.
constexpr std::uint8_t kS1[256] = {
    0xa9, 0x85, 0xd6, 0xd3, 0x54, 0x1d, 0xac, 0x25, 0x5d, 0x43, 0x18, 0x1e, 0x51, 0xfc, 0xca, 0x63,
    0x28, 0x44, 0x20, 0x9d, 0xe0, 0xe2, 0xc8, 0x17, 0xa5, 0x8f, 0x03, 0x7b, 0xbb, 0x13, 0xd2, 0xee,
    0x70, 0x8c, 0x3f, 0xa8, 0x32, 0xdd, 0xf6, 0x74, 0xec, 0x95, 0x0b, 0x57, 0x5c, 0x5b, 0xbd, 0x01,
    0x24, 0x1c, 0x73, 0x98, 0x10, 0xcc, 0xf2, 0xd9, 0x2c, 0xe7, 0x72, 0x83, 0x9b, 0xd1, 0x86, 0xc9,
    0x60, 0x50, 0xa3, 0xeb, 0x0d, 0xb6, 0x9e, 0x4f, 0xb7, 0x5a, 0xc6, 0x78, 0xa6, 0x12, 0xaf, 0xd5,
    0x61, 0xc3, 0xb4, 0x41, 0x52, 0x7d, 0x8d, 0x08, 0x1f, 0x99, 0x00, 0x19, 0x04, 0x53, 0xf7, 0xe1,
    0xfd, 0x76, 0x2f, 0x27, 0xb0, 0x8b, 0x0e, 0xab, 0xa2, 0x6e, 0x93, 0x4d, 0x69, 0x7c, 0x09, 0x0a,
    0xbf, 0xef, 0xf3, 0xc5, 0x87, 0x14, 0xfe, 0x64, 0xde, 0x2e, 0x4b, 0x1a, 0x06, 0x21, 0x6b, 0x66,
    0x02, 0xf5, 0x92, 0x8a, 0x0c, 0xb3, 0x7e, 0xd0, 0x7a, 0x47, 0x96, 0xe5, 0x26, 0x80, 0xad, 0xdf,
    0xa1, 0x30, 0x37, 0xae, 0x36, 0x15, 0x22, 0x38, 0xf4, 0xa7, 0x45, 0x4c, 0x81, 0xe9, 0x84, 0x97,
    0x35, 0xcb, 0xce, 0x3c, 0x71, 0x11, 0xc7, 0x89, 0x75, 0xfb, 0xda, 0xf8, 0x94, 0x59, 0x82, 0xc4,
    0xff, 0x49, 0x39, 0x67, 0xc0, 0xcf, 0xd7, 0xb8, 0x0f, 0x8e, 0x42, 0x23, 0x91, 0x6c, 0xdb, 0xa4,
    0x34, 0xf1, 0x48, 0xc2, 0x6f, 0x3d, 0x2d, 0x40, 0xbe, 0x3e, 0xbc, 0xc1, 0xaa, 0xba, 0x4e, 0x55,
    0x3b, 0xdc, 0x68, 0x7f, 0x9c, 0xd8, 0x4a, 0x56, 0x77, 0xa0, 0xed, 0x46, 0xb5, 0x2b, 0x65, 0xfa,
    0xe3, 0xb9, 0xb1, 0x9f, 0x5e, 0xf9, 0xe6, 0xb2, 0x31, 0xea, 0x6d, 0x5f, 0xe4, 0xf0, 0xcd, 0x88,
    0x16, 0x3a, 0x58, 0xd4, 0x62, 0x29, 0x07, 0x33, 0xe8, 0x1b, 0x05, 0x79, 0x90, 0x6a, 0x2a, 0x9a,
};

// Feeds kSS1 and kSS3, so G looks it up for the second and the fourth byte of its input, counting
// from the low end.
constexpr std::uint8_t kS2[256] = {
    0x38, 0xe8, 0x2d, 0xa6, 0xcf, 0xde, 0xb3, 0xb8, 0xaf, 0x60, 0x55, 0xc7, 0x44, 0x6f, 0x6b, 0x5b,
    0xc3, 0x62, 0x33, 0xb5, 0x29, 0xa0, 0xe2, 0xa7, 0xd3, 0x91, 0x11, 0x06, 0x1c, 0xbc, 0x36, 0x4b,
    0xef, 0x88, 0x6c, 0xa8, 0x17, 0xc4, 0x16, 0xf4, 0xc2, 0x45, 0xe1, 0xd6, 0x3f, 0x3d, 0x8e, 0x98,
    0x28, 0x4e, 0xf6, 0x3e, 0xa5, 0xf9, 0x0d, 0xdf, 0xd8, 0x2b, 0x66, 0x7a, 0x27, 0x2f, 0xf1, 0x72,
    0x42, 0xd4, 0x41, 0xc0, 0x73, 0x67, 0xac, 0x8b, 0xf7, 0xad, 0x80, 0x1f, 0xca, 0x2c, 0xaa, 0x34,
    0xd2, 0x0b, 0xee, 0xe9, 0x5d, 0x94, 0x18, 0xf8, 0x57, 0xae, 0x08, 0xc5, 0x13, 0xcd, 0x86, 0xb9,
    0xff, 0x7d, 0xc1, 0x31, 0xf5, 0x8a, 0x6a, 0xb1, 0xd1, 0x20, 0xd7, 0x02, 0x22, 0x04, 0x68, 0x71,
    0x07, 0xdb, 0x9d, 0x99, 0x61, 0xbe, 0xe6, 0x59, 0xdd, 0x51, 0x90, 0xdc, 0x9a, 0xa3, 0xab, 0xd0,
    0x81, 0x0f, 0x47, 0x1a, 0xe3, 0xec, 0x8d, 0xbf, 0x96, 0x7b, 0x5c, 0xa2, 0xa1, 0x63, 0x23, 0x4d,
    0xc8, 0x9e, 0x9c, 0x3a, 0x0c, 0x2e, 0xba, 0x6e, 0x9f, 0x5a, 0xf2, 0x92, 0xf3, 0x49, 0x78, 0xcc,
    0x15, 0xfb, 0x70, 0x75, 0x7f, 0x35, 0x10, 0x03, 0x64, 0x6d, 0xc6, 0x74, 0xd5, 0xb4, 0xea, 0x09,
    0x76, 0x19, 0xfe, 0x40, 0x12, 0xe0, 0xbd, 0x05, 0xfa, 0x01, 0xf0, 0x2a, 0x5e, 0xa9, 0x56, 0x43,
    0x85, 0x14, 0x89, 0x9b, 0xb0, 0xe5, 0x48, 0x79, 0x97, 0xfc, 0x1e, 0x82, 0x21, 0x8c, 0x1b, 0x5f,
    0x77, 0x54, 0xb2, 0x1d, 0x25, 0x4f, 0x00, 0x46, 0xed, 0x58, 0x52, 0xeb, 0x7e, 0xda, 0xc9, 0xfd,
    0x30, 0x95, 0x65, 0x3c, 0xb6, 0xe4, 0xbb, 0x7c, 0x0e, 0x50, 0x39, 0x26, 0x32, 0x84, 0x69, 0x93,
    0x37, 0xe7, 0x24, 0xa4, 0xcb, 0x53, 0x0a, 0x87, 0xd9, 0x4c, 0x83, 0x8f, 0xce, 0x3b, 0x4a, 0xb7,
};

// Each mask clears a different one of the four two-bit pairs of a byte (0xfc the lowest pair, 0x3f
// the highest), so every bit survives in exactly three of the masks; 0xfc ^ 0xf3 ^ 0xcf ^ 0x3f is
// 0xff.
constexpr std::uint32_t kM0 = 0xfc, kM1 = 0xf3, kM2 = 0xcf, kM3 = 0x3f;

// Masks for result bytes Z3, Z2, Z1, Z0 (most significant first).
constexpr std::array<std::uint32_t, 256> MakeSS(const std::uint8_t (&sbox)[256], std::uint32_t z3,
                                                std::uint32_t z2, std::uint32_t z1,
                                                std::uint32_t z0) {
    // It is value-initialised because a variable declared in a constexpr function must be
    // initialised before C++20.
    std::array<std::uint32_t, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t s = sbox[i];
        // Each of the four lanes holds a differently masked copy of the same S-box byte; with
        // kSS0's masks and s = 0xff the entry is 0x3fcff3fc.
        table[i] = ((s & z3) << 24) | ((s & z2) << 16) | ((s & z1) << 8) | (s & z0);
    }
    return table;
}

// kSS2 uses kSS0's S-box with its masks moved two lanes along, so kSS2[i] is kSS0[i] rotated by 16
// bits. kSS3 stands to kSS1 the same way, and the asserted first entries show both pairs.
constexpr auto kSS0 = MakeSS(kS1, kM3, kM2, kM1, kM0);
constexpr auto kSS1 = MakeSS(kS2, kM0, kM3, kM2, kM1);
constexpr auto kSS2 = MakeSS(kS1, kM1, kM0, kM3, kM2);
constexpr auto kSS3 = MakeSS(kS2, kM2, kM1, kM0, kM3);

// It is checked at compile time, so an edited S-box or a changed mask order breaks the build
// before any test runs.
static_assert(kSS0[0] == 0x2989a1a8 && kSS1[0] == 0x38380830 && kSS2[0] == 0xa1a82989 &&
              kSS3[0] == 0x08303838);

// KC0 is the golden-ratio word; KCi is KC0 rotated left by i bits.
constexpr std::array<std::uint32_t, 16> MakeKC() {
    std::array<std::uint32_t, 16> kc{};
    for (unsigned i = 0; i < 16; ++i) {
        const std::uint32_t x = 0x9e3779b9u;
        // i == 0 is split off because x >> 32 is undefined for a 32-bit word. For i = 1, the top
        // bit of 0x9e3779b9 wraps to bit 0, giving the asserted 0x3c6ef373.
        kc[i] = i == 0 ? x : (x << i) | (x >> (32 - i));
    }
    return kc;
}
constexpr auto kKC = MakeKC();
static_assert(kKC[1] == 0x3c6ef373 && kKC[15] == 0xbcdccf1b);

// Each input byte selects one entry, and XORing four entries whose mask lanes differ applies both
// S-boxes and the byte mixing at once. The low byte goes through kSS0 and the top byte through
// kSS3.
[[gnu::always_inline]] inline std::uint32_t G(std::uint32_t x) {
    return kSS0[x & 0xff] ^ kSS1[(x >> 8) & 0xff] ^ kSS2[(x >> 16) & 0xff] ^ kSS3[x >> 24];
}

// One Feistel round: (l0, l1) ^= F(k0, k1; r0, r1).
[[gnu::always_inline]] inline void Round(std::uint32_t& l0, std::uint32_t& l1, std::uint32_t r0,
                                         std::uint32_t r1, std::uint32_t k0, std::uint32_t k1) {
    // c serves twice: g1 takes r0 ^ k0 ^ r1 ^ k1, and g2 adds c back to g1.
    const std::uint32_t c = r0 ^ k0;
    const std::uint32_t g1 = G(c ^ r1 ^ k1);
    // These additions wrap modulo 2^32 through uint32_t arithmetic, as SEED's F function requires;
    // replacing them with XOR would give a different cipher.
    const std::uint32_t g2 = G(g1 + c);
    const std::uint32_t g3 = G(g2 + g1);
    // Only the left pair changes, with g3 + g2 going into its high word and g3 into its low word;
    // r0 and r1 are only read.
    l0 ^= g3 + g2;
    l1 ^= g3;
}

// Assembles the word most significant byte first, so the bytes 01 02 03 04 give 0x01020304 on any
// host.
[[gnu::always_inline]] inline std::uint32_t Load(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// This is the inverse of Load, writing the top byte to p[0].
[[gnu::always_inline]] inline void Store(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// w[0] and w[1] form the left half and w[2] and w[3] the right half, each read big-endian from 16
// bytes.
struct Block {
    std::uint32_t w[4];
};

[[gnu::always_inline]] inline Block LoadBlock(const std::uint8_t* p) {
    return {{Load(p), Load(p + 4), Load(p + 8), Load(p + 12)}};
}

[[gnu::always_inline]] inline void StoreBlock(std::uint8_t* p, const Block& b) {
    Store(p, b.w[0]);
    Store(p + 4, b.w[1]);
    Store(p + 8, b.w[2]);
    Store(p + 12, b.w[3]);
}

// Sixteen rounds; the last one has no swap, so the halves come out exchanged.
[[gnu::always_inline]] inline Block Encrypt(const std::uint32_t* k, Block b) {
    std::uint32_t l0 = b.w[0], l1 = b.w[1], r0 = b.w[2], r1 = b.w[3];
    // Each pass runs two rounds and swaps the roles of the halves in the calls instead of moving
    // words, using k[i] to k[i + 3]. With i = 0, 4, ..., 28 there are eight passes over all 32 key
    // words.
    for (int i = 0; i < 32; i += 4) {
        Round(l0, l1, r0, r1, k[i], k[i + 1]);
        Round(r0, r1, l0, l1, k[i + 2], k[i + 3]);
    }
    return {{r0, r1, l0, l1}};
}

[[gnu::always_inline]] inline Block Decrypt(const std::uint32_t* k, Block b) {
    std::uint32_t l0 = b.w[0], l1 = b.w[1], r0 = b.w[2], r1 = b.w[3];
    // Keys run in reverse: the pass with i = 30 uses k[30] and k[31], then k[28] and k[29]. The
    // last pass, with i = 2, ends on k[0] and k[1], so i - 2 never goes below zero.
    for (int i = 30; i >= 0; i -= 4) {
        Round(l0, l1, r0, r1, k[i], k[i + 1]);
        Round(r0, r1, l0, l1, k[i - 2], k[i - 1]);
    }
    return {{r0, r1, l0, l1}};
}

// Four independent blocks round by round: the table lookups of one block
// overlap with those of the others instead of waiting on their own chain.
[[gnu::always_inline]] inline void Decrypt4(const std::uint32_t* k, Block (&b)[4]) {
    // Each of the four blocks keeps its own words (a, b, c, d) and follows Decrypt's key order
    // exactly, so every result equals Decrypt applied to that block alone.
    std::uint32_t a0 = b[0].w[0], a1 = b[0].w[1], a2 = b[0].w[2], a3 = b[0].w[3];
    std::uint32_t b0 = b[1].w[0], b1 = b[1].w[1], b2 = b[1].w[2], b3 = b[1].w[3];
    std::uint32_t c0 = b[2].w[0], c1 = b[2].w[1], c2 = b[2].w[2], c3 = b[2].w[3];
    std::uint32_t d0 = b[3].w[0], d1 = b[3].w[1], d2 = b[3].w[2], d3 = b[3].w[3];
    for (int i = 30; i >= 0; i -= 4) {
        Round(a0, a1, a2, a3, k[i], k[i + 1]);
        Round(b0, b1, b2, b3, k[i], k[i + 1]);
        Round(c0, c1, c2, c3, k[i], k[i + 1]);
        Round(d0, d1, d2, d3, k[i], k[i + 1]);
        Round(a2, a3, a0, a1, k[i - 2], k[i - 1]);
        Round(b2, b3, b0, b1, k[i - 2], k[i - 1]);
        Round(c2, c3, c0, c1, k[i - 2], k[i - 1]);
        Round(d2, d3, d0, d1, k[i - 2], k[i - 1]);
    }
    // The halves come back exchanged, matching Decrypt's return.
    b[0] = {{a2, a3, a0, a1}};
    b[1] = {{b2, b3, b0, b1}};
    b[2] = {{c2, c3, c0, c1}};
    b[3] = {{d2, d3, d0, d1}};
}

[[gnu::always_inline]] inline Block Xor(const Block& x, const Block& y) {
    return {{x.w[0] ^ y.w[0], x.w[1] ^ y.w[1], x.w[2] ^ y.w[2], x.w[3] ^ y.w[3]}};
}

} // namespace

// The key is read as four big-endian words. Round i's two subkeys are G of wrapping sums and
// differences of those words with kKC[i], and the words are rotated only after that, so round 1
// uses the key as loaded.
void ExpandKey(const std::uint8_t key[16], RoundKeys& keys) {
    std::uint32_t k0 = Load(key), k1 = Load(key + 4), k2 = Load(key + 8), k3 = Load(key + 12);
    for (int i = 0; i < 16; ++i) {
        keys.k[2 * i] = G(k0 + k2 - kKC[i]);
        keys.k[2 * i + 1] = G(k1 - k3 + kKC[i]);
        if (i % 2 == 0) { // odd rounds: K0||K1 rotated right by 8 bits
            const std::uint32_t t = k0;
            // This rotates k0 || k1 right as one 64-bit value: k1's low byte moves into k0's top
            // byte and k0's old low byte into k1's top byte. t keeps the old k0 because k0 is
            // overwritten first.
            k0 = (k0 >> 8) | (k1 << 24);
            k1 = (k1 >> 8) | (t << 24);
        } else { // even rounds: K2||K3 rotated left by 8 bits
            const std::uint32_t t = k2;
            // This is the mirror image: k3's top byte enters k2's low byte, and k2's old top byte
            // wraps into k3's low byte.
            k2 = (k2 << 8) | (k3 >> 24);
            k3 = (k3 << 8) | (t >> 24);
        }
    }
}

void EncryptBlock(const RoundKeys& keys, const std::uint8_t in[16], std::uint8_t out[16]) {
    StoreBlock(out, Encrypt(keys.k, LoadBlock(in)));
}

void DecryptBlock(const RoundKeys& keys, const std::uint8_t in[16], std::uint8_t out[16]) {
    StoreBlock(out, Decrypt(keys.k, LoadBlock(in)));
}

void CbcEncrypt(const RoundKeys& keys, const std::uint8_t iv[16], const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks) {
    // chain holds the previous cipher block and starts as the IV; when blocks is 0 nothing is read
    // or written.
    Block chain = LoadBlock(iv);
    for (std::size_t i = 0; i < blocks; ++i) {
        // Each input block is loaded before the output at the same offset is stored, which is what
        // lets in and out be the same buffer.
        chain = Encrypt(keys.k, Xor(LoadBlock(in + i * kBlockSize), chain));
        StoreBlock(out + i * kBlockSize, chain);
    }
}

void CbcDecrypt(const RoundKeys& keys, const std::uint8_t iv[16], const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks) {
    Block chain = LoadBlock(iv);
    std::size_t i = 0;
    // Groups of four go through Decrypt4, and the tail loop takes the 0 to 3 blocks left over; 9
    // blocks give two groups and one tail block.
    for (; i + 4 <= blocks; i += 4) {
        const std::uint8_t* src = in + i * kBlockSize;
        // All four cipher blocks are read before any output is stored, so in-place decryption
        // still has them for chaining.
        Block c[4] = {LoadBlock(src), LoadBlock(src + 16), LoadBlock(src + 32),
                      LoadBlock(src + 48)};
        // p is a copy because c must keep the cipher text: each plain block is its decryption
        // XORed with the cipher block before it.
        Block p[4] = {c[0], c[1], c[2], c[3]};
        Decrypt4(keys.k, p);
        std::uint8_t* dst = out + i * kBlockSize;
        StoreBlock(dst, Xor(p[0], chain));
        StoreBlock(dst + 16, Xor(p[1], c[0]));
        StoreBlock(dst + 32, Xor(p[2], c[1]));
        StoreBlock(dst + 48, Xor(p[3], c[2]));
        // The group's last cipher block chains into the next group or into the tail.
        chain = c[3];
    }
    for (; i < blocks; ++i) {
        const Block c = LoadBlock(in + i * kBlockSize);
        StoreBlock(out + i * kBlockSize, Xor(Decrypt(keys.k, c), chain));
        // c was loaded before the store, so chain stays correct when out overwrites in.
        chain = c;
    }
}

} // namespace kseed
