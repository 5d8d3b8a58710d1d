// CopyBytes and CopyBytesFrom on arbitrary wide text (lone surrogates and
// characters without a CP949 form included) and the CP949 decoder on arbitrary
// bytes. Besides not crashing, a cut must keep its byte width and decoding must
// keep every byte's width.
#include "uLib.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const int start = static_cast<std::int8_t>(data[0]);
    const int count = static_cast<std::int8_t>(data[1]);
    data += 2;
    size -= 2;

    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));

    const long long n = static_cast<long long>(ulib::ToCp949(text).size());
    const std::u16string cut = ulib::CopyBytes(text, start, count);
    if (start >= 1 && start <= n && count >= 1) {
        const long long want = count < n - start + 1 ? count : n - start + 1;
        if (static_cast<long long>(ulib::ToCp949(cut).size()) != want)
            std::abort();
    }
    const std::u16string from = ulib::CopyBytesFrom(text, start);
    if (start >= 1 && start < n && n < 10000 &&
        static_cast<long long>(ulib::ToCp949(from).size()) != n - start)
        std::abort();

    const std::string raw(reinterpret_cast<const char*>(data), size);
    if (ulib::ToCp949(ulib::FromCp949(raw)).size() != raw.size())
        std::abort();
    if (ulib::HexToBytes(raw).size() != raw.size() / 2)
        std::abort();
    return 0;
}
