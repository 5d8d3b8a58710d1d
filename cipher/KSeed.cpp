// The two exports. Each call works on its own three fixed working areas on the
// stack (input copy, cipher text, result), zero-filled at the start and wiped
// at the end, and derives the round keys anew: nothing outlives a call.
#include "KSeed.h"

#include "SeedCore.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kArea = KSEED_AREA_SIZE;

constexpr unsigned char kKey[16] = {0xB0, 0xA1, 0xB3, 0xAA, 0xB4, 0xD9, 0xB6, 0xF3,
                                    0xB8, 0xB6, 0xB9, 0xD9, 0xBB, 0xE7, 0xBE, 0xC6};
constexpr unsigned char kIv[16] = {0x3C, 0x5A, 0x7E, 0x9B, 0x1D, 0x2F, 0x4A, 0x6C,
                                   0x8E, 0x0B, 0x2D, 0x4F, 0x6A, 0x8C, 0x1E, 0x3B};

struct WorkingAreas {
    unsigned char input[kArea];
    unsigned char cipher[kArea];
    unsigned char result[kArea];
    kseed::RoundKeys keys;

    WorkingAreas() : input{}, cipher{}, result{}, keys{} {}
    ~WorkingAreas() { OPENSSL_cleanse(this, sizeof *this); }
    WorkingAreas(const WorkingAreas&) = delete;
    WorkingAreas& operator=(const WorkingAreas&) = delete;
};

// A Base64 filter on a memory buffer, in the filter's line mode.
class Base64Chain {
public:
    Base64Chain() : mem_(BIO_new(BIO_s_mem())), b64_(BIO_new(BIO_f_base64())) {
        if (mem_ != nullptr && b64_ != nullptr) {
            BIO_push(b64_, mem_);
        }
    }
    ~Base64Chain() {
        if (b64_ != nullptr && mem_ != nullptr) {
            BIO_free_all(b64_);
        } else {
            BIO_free(b64_);
            BIO_free(mem_);
        }
    }
    Base64Chain(const Base64Chain&) = delete;
    Base64Chain& operator=(const Base64Chain&) = delete;

    bool ok() const { return mem_ != nullptr && b64_ != nullptr; }
    BIO* mem() const { return mem_; }
    BIO* b64() const { return b64_; }

private:
    BIO* mem_;
    BIO* b64_;
};

// Written in one piece and flushed, so lines from concurrent calls never mix
// and a diagnostic is not lost in the buffer if the process dies afterwards.
void Diagnostic(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Whole writes into the chain, however the filter splits them.
bool WriteAll(BIO* bio, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const int n = BIO_write(bio, data, static_cast<int>(size));
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

extern "C" KSEED_API int32_t KSEED_CALL KSeedEncrypt(const unsigned char* plain, int32_t length,
                                                     char* text) {
    if (plain == nullptr || text == nullptr || length < 0 || length > KSEED_MAX_PLAIN) {
        return KSEED_REFUSED;
    }
    WorkingAreas area;
    const auto n = static_cast<std::size_t>(length);
    std::memcpy(area.input, plain, n);
    kseed::ExpandKey(kKey, area.keys);

    // PKCS#7 always adds 1 to 16 bytes, so only a 4096-byte body overflows.
    const std::size_t full = n / kseed::kBlockSize;
    const std::size_t cipherSize = (full + 1) * kseed::kBlockSize;
    if (cipherSize > kArea) {
        return KSEED_NOTHING;
    }
    const std::size_t rest = n - full * kseed::kBlockSize;
    const auto pad = static_cast<unsigned char>(kseed::kBlockSize - rest);
    std::memset(area.input + n, pad, pad);
    kseed::CbcEncrypt(area.keys, kIv, area.input, area.cipher, full + 1);

    Base64Chain chain;
    if (!chain.ok() || !WriteAll(chain.b64(), area.cipher, cipherSize) ||
        BIO_flush(chain.b64()) != 1) {
        return KSEED_REFUSED;
    }
    // The whole text, final line feed included, must fit the result area;
    // anything longer is refused before it is read out.
    const std::size_t textSize = BIO_ctrl_pending(chain.mem());
    if (textSize > kArea) {
        return KSEED_NOTHING;
    }
    if (textSize == 0 || BIO_read(chain.mem(), area.result, static_cast<int>(textSize)) !=
                             static_cast<int>(textSize)) {
        return KSEED_REFUSED;
    }
    // The filter ends every line, the last one included, with a line feed.
    const std::size_t out = area.result[textSize - 1] == '\n' ? textSize - 1 : textSize;
    std::memcpy(text, area.result, out);
    text[out] = '\0';
    return static_cast<int32_t>(out);
}

extern "C" KSEED_API int32_t KSEED_CALL KSeedDecrypt(const char* text, int32_t length,
                                                     unsigned char* plain) {
    if (text == nullptr || plain == nullptr || length < 0 || length > KSEED_MAX_TEXT) {
        return KSEED_REFUSED;
    }
    WorkingAreas area;
    // The text ends at its first NUL; nothing past it is read, so a shorter
    // NUL-terminated text with a generous length is safe.
    std::size_t n = 0;
    const auto limit = static_cast<std::size_t>(length);
    while (n < limit && text[n] != '\0') {
        area.input[n] = static_cast<unsigned char>(text[n]);
        ++n;
    }

    std::size_t decoded = 0;
    bool failed = false;
    {
        Base64Chain chain;
        static constexpr unsigned char kLineFeed = '\n';
        if (!chain.ok() || !WriteAll(chain.mem(), area.input, n) ||
            !WriteAll(chain.mem(), &kLineFeed, 1)) {
            failed = true;
        } else {
            BIO_set_mem_eof_return(chain.mem(), 0);
            while (decoded < kArea) {
                const int got =
                    BIO_read(chain.b64(), area.cipher + decoded, static_cast<int>(kArea - decoded));
                if (got <= 0) {
                    failed = got < 0;
                    break;
                }
                decoded += static_cast<std::size_t>(got);
            }
        }
    }
    if (failed || decoded % kseed::kBlockSize != 0) {
        Diagnostic("data not block size aligned\n");
        return KSEED_REFUSED;
    }
    if (decoded == 0) {
        Diagnostic("get_pad_count() failure\n");
        return KSEED_REFUSED;
    }

    kseed::ExpandKey(kKey, area.keys);
    kseed::CbcDecrypt(area.keys, kIv, area.cipher, area.result, decoded / kseed::kBlockSize);

    const unsigned char* last = area.result + decoded - kseed::kBlockSize;
    const unsigned pad = last[kseed::kBlockSize - 1];
    bool padOk = pad >= 1 && pad <= kseed::kBlockSize;
    for (unsigned i = 1; padOk && i <= pad; ++i) {
        padOk = last[kseed::kBlockSize - i] == pad;
    }
    if (!padOk) {
        Diagnostic("get_pad_count() failure\n");
        return KSEED_REFUSED;
    }
    const std::size_t size = decoded - pad;
    if (size == 0) {
        return KSEED_NOTHING;
    }
    std::memcpy(plain, area.result, size);
    plain[size] = '\0';
    return static_cast<int32_t>(size);
}
