// Stand-in cipher libraries for the binding's tests. KSeedEncrypt answers
// "<length>:" followed by the bytes up to the given length (at most 64), so a
// test sees exactly what the binding handed over; KSeedDecrypt does the same,
// except that a text starting with 'z' gives 0 (an empty body).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {
int echo(const void* in, int length, void* area) {
    char* out = static_cast<char*>(area);
    int n = std::snprintf(out, 16, "%d:", length);
    const int take = length < 0 ? 0 : (length > 64 ? 64 : length);
    std::memcpy(out + n, in, static_cast<std::size_t>(take));
    out[n + take] = '\0';
    return n + take;
}
} // namespace

extern "C" {

#if defined(FAKE_KSEED_encrypt_only) || defined(FAKE_KSEED_throwing)
__attribute__((visibility("default"))) std::int32_t KSeedEncrypt(const unsigned char* in,
                                                                 std::int32_t length, char* out) {
#ifdef FAKE_KSEED_throwing
    (void)in;
    (void)length;
    (void)out;
    throw std::runtime_error("encrypt");
#else
    return echo(in, length, out);
#endif
}
#endif

#if defined(FAKE_KSEED_decrypt_only) || defined(FAKE_KSEED_throwing)
__attribute__((visibility("default"))) std::int32_t
KSeedDecrypt(const char* in, std::int32_t length, unsigned char* out) {
#ifdef FAKE_KSEED_throwing
    (void)in;
    (void)length;
    (void)out;
    throw std::runtime_error("decrypt");
#else
    (void)length;
    return in[0] == 'z' ? 0 : echo(in, length, out);
#endif
}
#endif
}
