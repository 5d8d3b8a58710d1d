// The SEED block cipher (RFC 4269) and its CBC chaining on whole blocks.
// Internal to KSeed; the tests and the benchmark call it directly. Blocks and
// keys are read as big-endian 32-bit words, as the RFC does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kseed {

inline constexpr std::size_t kBlockSize = 16;

struct RoundKeys {
    std::uint32_t k[32]; // Ki,0 and Ki,1 of rounds 1 to 16, in order
};

void ExpandKey(const std::uint8_t key[16], RoundKeys& keys);

void EncryptBlock(const RoundKeys& keys, const std::uint8_t in[16], std::uint8_t out[16]);
void DecryptBlock(const RoundKeys& keys, const std::uint8_t in[16], std::uint8_t out[16]);

// CBC over `blocks` whole blocks starting from `iv`. `in` and `out` may be the
// same buffer; otherwise they must not overlap.
void CbcEncrypt(const RoundKeys& keys, const std::uint8_t iv[16], const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks);
void CbcDecrypt(const RoundKeys& keys, const std::uint8_t iv[16], const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks);

} // namespace kseed
