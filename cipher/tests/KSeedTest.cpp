/*
 * Drives KSeedEncrypt and KSeedDecrypt through a 4096-byte area prefilled with a sentinel byte,
 * checking both each result and that no byte is written beyond the output and the NUL the contract
 * allows. Expected texts come from OpenSSL's SEED-CBC and a local Base64 line splitter,
 * independent of the library's own encoding path. The tests cover every body length from 0 to
 * 3023, the result codes at each limit, null addresses, each refused text together with the line
 * it prints, the NUL and length bounds on input text, and concurrent callers.
 */
#include "KSeed.h"
#include "OpenSslSeed.h"
#include "SeedCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using oracle::Bytes;

// The wire's fixed key and IV, as the server knows them.
const std::uint8_t kKey[16] = {0xB0, 0xA1, 0xB3, 0xAA, 0xB4, 0xD9, 0xB6, 0xF3,
                               0xB8, 0xB6, 0xB9, 0xD9, 0xBB, 0xE7, 0xBE, 0xC6};
// These must equal the pair compiled into the library, since ReferenceText enciphers under them
// and the tests demand identical output.
const std::uint8_t kIv[16] = {0x3C, 0x5A, 0x7E, 0x9B, 0x1D, 0x2F, 0x4A, 0x6C,
                              0x8E, 0x0B, 0x2D, 0x4F, 0x6A, 0x8C, 0x1E, 0x3B};

// Any area byte that no longer equals this after a call was written by the library, which is how
// AreaKeptContract finds stray writes.
constexpr char kSentinel = '\xA5';

// Base64 in 64-character lines joined by line feeds, built without the BIO
// filter the library uses.
std::string Base64Lines(const Bytes& data) {
    // EVP_EncodeBlock writes 4 characters for every 3 bytes, rounding up, plus a NUL, hence the
    // extra byte; for 20 bytes that is 29, and resizing to the returned 28 drops the NUL.
    std::string flat(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data.data(),
                                  static_cast<int>(data.size()));
    flat.resize(static_cast<std::size_t>(n));
    std::string lines;
    // A line feed goes only between 64-character chunks, so 88 characters become 64 characters, a
    // line feed and 24 more, 89 in all.
    for (std::size_t i = 0; i < flat.size(); i += 64) {
        if (i > 0) {
            lines += '\n';
        }
        lines += flat.substr(i, 64);
    }
    return lines;
}

// Padding is on here, as the library pads every body.
std::string ReferenceText(const Bytes& body) {
    return Base64Lines(oracle::SeedCbc(true, kKey, kIv, body, true));
}

// One call into a caller's area of exactly 4096 bytes (so the sanitizer sees
// any write past it), reporting what the contract allows to be seen.
struct Outcome {
    // This is the library's return value, unchanged.
    int rc;
    std::string out; // the rc bytes written, when rc > 0
};

::testing::AssertionResult AreaKeptContract(int rc, const std::vector<char>& area) {
    // On success the area's first rc + 1 bytes hold the output and its NUL. On 0 or -1 nothing may
    // be written, so the sentinel scan starts at byte 0.
    const std::size_t written = rc > 0 ? static_cast<std::size_t>(rc) + 1 : 0;
    if (rc > 0 && area[static_cast<std::size_t>(rc)] != '\0') {
        return ::testing::AssertionFailure() << "no NUL after " << rc << " bytes";
    }
    // Every byte past the written part must still hold the sentinel.
    const auto stray = std::find_if(area.begin() + static_cast<std::ptrdiff_t>(written), area.end(),
                                    [](char c) { return c != kSentinel; });
    if (stray != area.end()) {
        return ::testing::AssertionFailure() << "byte " << (stray - area.begin())
                                             << " written beyond the result (rc " << rc << ")";
    }
    return ::testing::AssertionSuccess();
}

// The length is passed apart from the body so tests can give values the library must refuse, such
// as -1, 4097 or INT_MIN.
Outcome Encrypt(const Bytes& body, int length) {
    std::vector<char> area(KSEED_AREA_SIZE, kSentinel);
    static const std::uint8_t kNothing = 0; // an empty vector's data() may be null
    const int rc = KSeedEncrypt(body.empty() ? &kNothing : body.data(), length, area.data());
    EXPECT_TRUE(AreaKeptContract(rc, area));
    // out holds the rc bytes without the NUL, so it compares directly with expected texts.
    return {rc, rc > 0 ? std::string(area.data(), static_cast<std::size_t>(rc)) : std::string()};
}
Outcome Encrypt(const Bytes& body) {
    return Encrypt(body, static_cast<int>(body.size()));
}

Outcome Decrypt(const std::string& text, int length) {
    std::vector<char> area(KSEED_AREA_SIZE, kSentinel);
    const int rc = KSeedDecrypt(text.data(), length, reinterpret_cast<unsigned char*>(area.data()));
    EXPECT_TRUE(AreaKeptContract(rc, area));
    return {rc, rc > 0 ? std::string(area.data(), static_cast<std::size_t>(rc)) : std::string()};
}
Outcome Decrypt(const std::string& text) {
    return Decrypt(text, static_cast<int>(text.size()));
}

// Each byte is the low 8 bits of one mt19937 draw, and the fixed seeds give every run the same
// bodies.
Bytes RandomBody(std::mt19937& random, std::size_t size) {
    Bytes body(size);
    for (auto& b : body)
        b = static_cast<std::uint8_t>(random());
    return body;
}

std::string AsString(const Bytes& b) {
    return {b.begin(), b.end()};
}

// Each length from 0 to 3023 gets fresh random content, which covers every length that enciphers
// to a positive result.
TEST(KSeed, EveryEncryptableLengthMatchesOpenSslAndDecryptsBack) {
    const std::string providers = oracle::LoadSeedProviders();
    ASSERT_TRUE(providers.empty()) << providers;
    std::mt19937 random(2024);
    for (std::size_t n = 0; n <= KSEED_MAX_ENCRYPTED; ++n) {
        SCOPED_TRACE(n);
        const Bytes body = RandomBody(random, n);
        const std::string expected = ReferenceText(body);
        const Outcome text = Encrypt(body);
        ASSERT_EQ(text.rc, static_cast<int>(expected.size()));
        ASSERT_EQ(text.out, expected);

        // An empty body still enciphers to one padding block, but it deciphers to KSEED_NOTHING,
        // not to a positive length.
        const int plainRc = n == 0 ? KSEED_NOTHING : static_cast<int>(n);
        const Outcome plain = Decrypt(text.out);
        ASSERT_EQ(plain.rc, plainRc);
        ASSERT_EQ(plain.out, AsString(body));
        // One trailing line feed is allowed on input, though the library's own text never ends
        // with one.
        const Outcome withLineFeed = Decrypt(text.out + "\n");
        ASSERT_EQ(withLineFeed.rc, plainRc);
        ASSERT_EQ(withLineFeed.out, AsString(body));
    }
}

// Expected lengths come from padding to the next whole block, then Base64 lines. 3023 bytes pad to
// 3024 and encode to 4032 characters in 63 lines, 4094 with line feeds, leaving room for the NUL.
// 3024 bytes pad to 3040, giving 4056 characters plus 63 line feeds, 4119 in all, so the result is
// 0.
TEST(KSeedEncrypt, ResultCodesAtTheLimits) {
    const struct {
        int length;
        int rc;
    } cases[] = {{0, 24},   {15, 24},  {16, 44},  {47, 64},   {48, 89}, {3023, 4094},
                 {3024, 0}, {4095, 0}, {4096, 0}, {4097, -1}, {-1, -1}, {INT_MIN, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Negative lengths get an empty body, so they must be refused before anything is read.
        const Bytes body(static_cast<std::size_t>(std::max(c.length, 0)), 'x');
        const Outcome text = Encrypt(body, c.length);
        EXPECT_EQ(text.rc, c.rc);
        // 48 bytes pad to 64 and encode to 88 characters, the shortest body whose text needs a
        // second line.
        if (c.length == 48) {
            EXPECT_EQ(text.out.find('\n'), 64u);
        }
    }
}

TEST(KSeed, NullAddressesAreRefused) {
    std::vector<char> area(KSEED_AREA_SIZE, kSentinel);
    const unsigned char body[] = "body";
    // A null body is refused even with length 0.
    EXPECT_EQ(KSeedEncrypt(nullptr, 0, area.data()), KSEED_REFUSED);
    EXPECT_EQ(KSeedEncrypt(body, 4, nullptr), KSEED_REFUSED);
    const std::string text = Encrypt(Bytes(body, body + 4)).out;
    EXPECT_EQ(KSeedDecrypt(nullptr, 0, reinterpret_cast<unsigned char*>(area.data())),
              KSEED_REFUSED);
    EXPECT_EQ(KSeedDecrypt(text.c_str(), static_cast<int>(text.size()), nullptr), KSEED_REFUSED);
    // Both refused calls had area as their output, so the check confirms neither wrote to it.
    EXPECT_TRUE(AreaKeptContract(KSEED_REFUSED, area));
}

// Cipher text under the wire key whose last block decrypts to `lastBlock`.
std::string TextEndingIn(const Bytes& lastBlock) {
    // The text is enciphered without padding, so lastBlock reaches the library's padding check
    // exactly as given, after one block of 'a'.
    Bytes plain(32, 'a');
    std::copy(lastBlock.begin(), lastBlock.end(), plain.begin() + 16);
    return Base64Lines(oracle::SeedCbc(true, kKey, kIv, plain, false));
}

TEST(KSeedDecrypt, RefusedTextsPrintTheirDiagnostic) {
    const std::string notAligned = "data not block size aligned\n";
    const std::string badPad = "get_pad_count() failure\n";
    // The last byte asks for three padding bytes of value 3, but byte 14 is 2, so the text is
    // refused even though the last byte is in range.
    Bytes differing(16, 3);
    differing[14] = 2;
    const struct {
        const char* name;
        std::string text;
        std::optional<int> length; // the text's size when absent
        std::string line;
    } cases[] = {
        {"20 bytes", Base64Lines(Bytes(20, 0x41)), {}, notAligned},
        {"not Base64", "@@@@@@@@@@@@@@@@@@@@@@@@", {}, badPad},
        {"empty", "", {}, badPad},
        {"line feed only", "\n", {}, badPad},
        {"last byte 0", TextEndingIn(Bytes(16, 0)), {}, badPad},
        {"last byte 17", TextEndingIn(Bytes(16, 17)), {}, badPad},
        {"padding bytes differ", TextEndingIn(differing), {}, badPad},
        {"length 4096", std::string(4096, 'A'), 4096, ""},
        {"negative length", "AAAA", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int length = c.length.value_or(static_cast<int>(c.text.size()));
        // Each case's printed output is captured; refusals for length must print nothing at all.
        testing::internal::CaptureStdout();
        const Outcome plain = Decrypt(c.text, length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(plain.rc, KSEED_REFUSED);
    }
}

TEST(KSeedDecrypt, TextEndsAtItsFirstNulOrAtTheLength) {
    const std::string text = Encrypt(Bytes{'h', 'e', 'l', 'l', 'o'}).out;
    // The bytes after the NUL are not Base64, so a successful "hello" shows decoding stopped at
    // the NUL.
    std::string withTail = text + '\0' + "garbage that is not Base64";
    testing::internal::CaptureStdout();
    const Outcome plain = Decrypt(withTail);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a success prints nothing";
    EXPECT_EQ(plain.out, "hello");

    // A NUL-terminated text handed with a longer length is read no further
    // than its NUL (the sanitizer build checks the bound).
    std::vector<char> exact(text.begin(), text.end());
    exact.push_back('\0');
    std::vector<unsigned char> area(KSEED_AREA_SIZE);
    // exact holds only the text and one NUL, far short of the KSEED_MAX_TEXT length passed in.
    EXPECT_EQ(KSeedDecrypt(exact.data(), KSEED_MAX_TEXT, area.data()), 5);

    testing::internal::CaptureStdout();
    // Four characters decode to 3 bytes, which are not a multiple of 16.
    EXPECT_EQ(Decrypt(text, 4).rc, KSEED_REFUSED); // 3 decoded bytes
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "data not block size aligned\n");
}

// Reference texts are all computed before the threads start, so the threads call only the library.
TEST(KSeed, ConcurrentCallsGiveTheSameResults) {
    const std::string providers = oracle::LoadSeedProviders();
    ASSERT_TRUE(providers.empty()) << providers;
    std::mt19937 random(7);
    std::vector<Bytes> bodies;
    std::vector<std::string> texts;
    for (int i = 0; i < 48; ++i) {
        // Body sizes run from 1 to 3023.
        bodies.push_back(RandomBody(random, 1 + random() % KSEED_MAX_ENCRYPTED));
        texts.push_back(ReferenceText(bodies.back()));
    }
    constexpr int kThreads = 4;
    // Each thread increments only its own element.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> text(KSEED_AREA_SIZE);
            std::vector<unsigned char> plain(KSEED_AREA_SIZE);
            for (int round = 0; round < 20; ++round) {
                for (std::size_t k = 0; k < bodies.size(); ++k) {
                    // Strides of 1, 3, 5 and 7, with a start that moves each round, give every
                    // thread its own order of bodies.
                    const std::size_t i = (k * (2 * t + 1) + round) % bodies.size();
                    const auto& body = bodies[i];
                    const int rc =
                        KSeedEncrypt(body.data(), static_cast<int>(body.size()), text.data());
                    // Each call is checked for its length, its exact text and a round trip; a
                    // mismatch only increments the counter, and the main thread compares the
                    // counters afterwards.
                    if (rc != static_cast<int>(texts[i].size()) ||
                        texts[i].compare(0, texts[i].size(), text.data(), texts[i].size()) != 0 ||
                        KSeedDecrypt(text.data(), rc, plain.data()) !=
                            static_cast<int>(body.size()) ||
                        !std::equal(body.begin(), body.end(), plain.begin())) {
                        ++failures[static_cast<std::size_t>(t)];
                    }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

} // namespace
