#include "uLib.h"

#include <cerrno>
#include <climits>
#include <iconv.h>
#include <string>
#include <vector>

// What cannot be converted never throws:
// - a wide character without a CP949 form (and an unpaired surrogate) becomes
//   '?', as the Windows code page conversion does with its default character;
// - a CP949 byte that does not start a valid character becomes U+003F '?', so
//   every undecodable byte stays one byte wide when the text goes back to CP949;
// - invalid UTF-8 bytes become U+FFFD, one per byte.

namespace ulib {
namespace {

// One conversion descriptor per direction and thread: opening one costs more
// than converting a whole record.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts `in`; at an input position that cannot be converted, appends
    // `replacement` and skips skip(position, remaining) bytes.
    template <class Skip>
    std::string run(const char* in, std::size_t inLen, std::string_view replacement, Skip skip) {
        std::string out;
        if (!ok() || inLen == 0)
            return out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(inLen * 2 + 16);
        std::size_t used = 0;
        char* src = const_cast<char*>(in);
        std::size_t srcLeft = inLen;
        while (srcLeft > 0) {
            char* dst = out.data() + used;
            std::size_t dstLeft = out.size() - used;
            std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<std::size_t>(-1))
                break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ or EINVAL (incomplete sequence at the end): replace and go on.
            if (out.size() - used < replacement.size())
                out.resize(out.size() * 2 + replacement.size());
            for (char ch : replacement)
                out[used++] = ch;
            std::size_t n = skip(src, srcLeft);
            if (n == 0 || n > srcLeft)
                n = srcLeft < 1 ? srcLeft : 1;
            src += n;
            srcLeft -= n;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

    // Converts `in` whole; false at the first position that cannot be converted.
    bool strict(const char* in, std::size_t inLen, std::string& out) {
        out.clear();
        if (!ok())
            return false;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(inLen * 2 + 16);
        char* src = const_cast<char*>(in);
        std::size_t srcLeft = inLen;
        char* dst = out.data();
        std::size_t dstLeft = out.size();
        const bool done =
            iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1);
        out.resize(out.size() - dstLeft);
        return done && srcLeft == 0;
    }

private:
    iconv_t cd_;
};

Converter& wideToCp949() {
    thread_local Converter c("CP949", "UTF-16LE");
    return c;
}
Converter& cp949ToWide() {
    thread_local Converter c("UTF-16LE", "CP949");
    return c;
}
Converter& wideToUtf8() {
    thread_local Converter c("UTF-8", "UTF-16LE");
    return c;
}
Converter& utf8ToWide() {
    thread_local Converter c("UTF-16LE", "UTF-8");
    return c;
}

// UTF-16LE bytes of a wide text and back; char16_t is stored little-endian
// byte by byte so the conversion does not depend on the host's byte order.
std::string wideBytes(std::u16string_view text) {
    std::string b(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        b[2 * i] = static_cast<char>(text[i] & 0xFF);
        b[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return b;
}

std::u16string fromWideBytes(const std::string& b) {
    std::u16string t(b.size() / 2, u'\0');
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) |
                                     (static_cast<unsigned char>(b[2 * i + 1]) << 8));
    return t;
}

// Skips one wide character: a surrogate pair as a whole, anything else alone.
std::size_t skipWideChar(const char* p, std::size_t left) {
    if (left >= 4) {
        unsigned hi = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8);
        unsigned lo = static_cast<unsigned char>(p[2]) | (static_cast<unsigned char>(p[3]) << 8);
        if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF)
            return 4;
    }
    return 2;
}

std::size_t skipByte(const char*, std::size_t) {
    return 1;
}

bool isLeadByte(unsigned char b) {
    return b >= 0x81 && b <= 0xFE;
}

} // namespace

std::string ToCp949(std::u16string_view text) {
    std::string in = wideBytes(text);
    return wideToCp949().run(in.data(), in.size(), "?", skipWideChar);
}

std::u16string FromCp949(std::string_view bytes) {
    Converter& c = cp949ToWide();
    std::string wide;
    if (c.strict(bytes.data(), bytes.size(), wide))
        return fromWideBytes(wide);
    // Something in there is not CP949. The decoder does not always stop where
    // the bad character starts (an unassigned code such as A2E8 is consumed
    // whole), so decode one character at a time: a lead byte with its second
    // byte, anything else alone. A failing character gives '?' for its first
    // byte and decoding resumes at the next byte.
    wide.clear();
    std::string one;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len =
            isLeadByte(static_cast<unsigned char>(bytes[i])) && i + 1 < bytes.size() ? 2 : 1;
        if (c.strict(bytes.data() + i, len, one) && !one.empty()) {
            wide += one;
            i += len;
        } else {
            wide.append("?\0", 2);
            ++i;
        }
    }
    return fromWideBytes(wide);
}

std::u16string FromUtf8(std::string_view utf8) {
    static const std::string replacement("\xFD\xFF", 2);
    return fromWideBytes(utf8ToWide().run(utf8.data(), utf8.size(), replacement, skipByte));
}

std::string ToUtf8(std::u16string_view text) {
    std::string in = wideBytes(text);
    return wideToUtf8().run(in.data(), in.size(), "\xEF\xBF\xBD", skipWideChar);
}

std::u16string CopyBytes(std::u16string_view text, int start, int count) {
    const std::string s = ToCp949(text);
    const long long n = static_cast<long long>(s.size());
    long long from = start < 1 ? 1 : start; // a start before the text counts from its first byte
    long long len = count;
    if (len <= 0 || from > n)
        return {};
    if (from + len - 1 > n)
        len = n - from + 1;

    // Classify bytes by scanning from the first one: a lead byte always takes
    // the next byte as its second half.
    std::vector<unsigned char> kind(s.size(), 0); // 0 single, 1 first half, 2 second half
    for (std::size_t i = 0; i < s.size();) {
        if (isLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
            kind[i] = 1;
            kind[i + 1] = 2;
            i += 2;
        } else {
            ++i;
        }
    }

    std::string filler;
    if (kind[from - 1] == 2) {
        ++from;
        --len;
        filler += ' ';
    }
    const long long last = from + len - 1;
    if (last >= 1 && last <= n && kind[last - 1] == 1) {
        --len;
        filler += ' ';
    }
    std::string cut;
    if (len > 0)
        cut = s.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(len));
    return FromCp949(cut + filler);
}

std::u16string CopyBytesFrom(std::u16string_view text, int start) {
    const std::string digits = ByteLenText(ToCp949(text), 4, false);
    const int n = std::stoi(digits);
    // n has at most 4 digits; only a start far below 1 could overflow the count.
    const long long count = static_cast<long long>(n) - start;
    return CopyBytes(text, start, count > INT_MAX ? INT_MAX : static_cast<int>(count));
}

std::string ByteLenText(std::string_view cp949, int width, bool halve) {
    if (width <= 0)
        return {};
    std::size_t v = cp949.size();
    if (halve)
        v /= 2;
    const std::string s = std::string(static_cast<std::size_t>(width), '0') + std::to_string(v);
    return s.substr(s.size() - static_cast<std::size_t>(width));
}

namespace {
std::string hexOf(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        h[2 * i] = digits[p[i] >> 4];
        h[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return h;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return static_cast<int>(c) - 'A' + 10;
}
} // namespace

std::string BytesToHex(const Bytes& bytes) {
    return hexOf(bytes.data(), bytes.size());
}

std::string StrToHex(std::string_view cp949) {
    return hexOf(reinterpret_cast<const unsigned char*>(cp949.data()), cp949.size());
}

Bytes HexToBytes(std::string_view hex) {
    if (hex.empty())
        return {};
    std::string clean;
    clean.reserve(hex.size());
    for (char c : hex) {
        if (c == ' ')
            continue;
        clean += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // Sized by the text before the spaces went, so bytes after the last pair stay zero.
    Bytes out(hex.size() / 2, 0);
    for (std::size_t i = 0; i < clean.size() / 2; ++i) {
        const int v = 16 * hexValue(static_cast<unsigned char>(clean[2 * i])) +
                      hexValue(static_cast<unsigned char>(clean[2 * i + 1]));
        out[i] = static_cast<std::uint8_t>(v & 0xFF);
    }
    return out;
}

Bytes StrToBytes(std::string_view cp949) {
    return HexToBytes(StrToHex(cp949));
}

bool AllDigits(std::u16string_view text) {
    if (text.empty())
        return false;
    for (char16_t c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

} // namespace ulib
