// KSeedDecrypt must survive any text and any length (a NUL-terminated text
// with a length beyond it included), return a code in range and write no more
// than it reports. The first input byte picks how the rest is used:
//   0: the rest is the text, passed with its length plus 0 to 63
//   1: the rest is a body; it must encrypt and decrypt back unchanged
//   2: the rest (after two bytes) is a body whose text gets one byte altered
#include "KSeed.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr unsigned char kSentinel = 0xA5;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "kseed_decrypt_fuzz: %s\n", what);
        std::abort();
    }
}

// Decrypts into an exactly-sized area and checks the result and the area.
int32_t DecryptChecked(const char* text, int32_t length, std::size_t textBytes) {
    std::vector<unsigned char> area(KSEED_AREA_SIZE, kSentinel);
    const int32_t rc = KSeedDecrypt(text, length, area.data());
    Check(rc >= -1, "result below -1");
    // Four characters carry at most three bytes, and a valid body is at
    // least one byte shorter than its whole blocks.
    Check(rc <= static_cast<int32_t>((textBytes + 1) / 4 * 3),
          "result longer than the text allows");
    const std::size_t written = rc > 0 ? static_cast<std::size_t>(rc) + 1 : 0;
    Check(rc <= 0 || area[static_cast<std::size_t>(rc)] == 0, "no NUL after the result");
    for (std::size_t i = written; i < area.size(); ++i) {
        Check(area[i] == kSentinel, "written beyond the result");
    }
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The refusal diagnostics go to stdout; keep the fuzzer's output readable.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    const uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;

    if (mode == 0) {
        // Exactly the bytes plus a NUL, so any read past the NUL is caught.
        std::vector<char> text(rest, rest + restSize);
        text.push_back('\0');
        const auto length = static_cast<int32_t>(restSize + (data[0] >> 2));
        const int32_t rc = DecryptChecked(text.data(), length, restSize);
        Check(length <= KSEED_MAX_TEXT || rc == KSEED_REFUSED, "overlong text accepted");
        return 0;
    }

    std::size_t bodySize = restSize;
    const uint8_t* body = rest;
    uint8_t flipAt = 0;
    uint8_t flipWith = 0;
    if (mode == 2) {
        if (restSize < 2) {
            return 0;
        }
        flipAt = rest[0];
        flipWith = rest[1];
        body += 2;
        bodySize -= 2;
    }
    if (bodySize > KSEED_MAX_ENCRYPTED) {
        bodySize = KSEED_MAX_ENCRYPTED;
    }
    std::vector<uint8_t> plain(body, body + bodySize);
    plain.push_back(0); // never a null address, even for an empty body
    std::vector<char> text(KSEED_AREA_SIZE, static_cast<char>(kSentinel));
    const int32_t n = KSeedEncrypt(plain.data(), static_cast<int32_t>(bodySize), text.data());
    Check(n > 0 && static_cast<std::size_t>(n) < KSEED_AREA_SIZE &&
              text[static_cast<std::size_t>(n)] == 0,
          "encryptable body refused");
    const auto textSize = static_cast<std::size_t>(n);

    if (mode == 1) {
        std::vector<unsigned char> area(KSEED_AREA_SIZE);
        const int32_t rc = KSeedDecrypt(text.data(), n, area.data());
        Check(rc == (bodySize == 0 ? KSEED_NOTHING : static_cast<int32_t>(bodySize)),
              "round trip changed the length");
        Check(std::memcmp(area.data(), plain.data(), bodySize) == 0, "round trip changed the body");
        return 0;
    }

    text[flipAt % textSize] = static_cast<char>(text[flipAt % textSize] ^ flipWith);
    DecryptChecked(text.data(), n, textSize);
    return 0;
}
