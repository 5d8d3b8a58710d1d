// The configuration loader on arbitrary file contents, and one key written
// into them: no crash, the written key reads back as written, and no other
// value of the load changes.
#include "ConfigFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
bool sameExceptIp(const core::ConfigValues& a, const core::ConfigValues& b) {
    return a.businessSave == b.businessSave && a.businessNo == b.businessNo &&
           a.amount == b.amount && a.presetAmount == b.presetAmount && a.merchant == b.merchant &&
           a.merchantName == b.merchantName && a.merchantAddress == b.merchantAddress &&
           a.merchantCall == b.merchantCall && a.port == b.port && a.termBillCnt == b.termBillCnt &&
           a.homepageUrl == b.homepageUrl && a.topMost == b.topMost;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    core::ProfileText profile(bytes);
    const core::ConfigValues before = core::ConfigValuesFrom(profile);

    // The value: the input's last bytes, written as the program would write an address.
    const std::string value = "10.0.0." + std::to_string(size % 256);
    profile.Write("DATA", "ip", value);
    const core::ConfigValues after = core::ConfigValuesFrom(profile);
    if (profile.Read("DATA", "ip") != value ||
        after.ip != std::u16string(value.begin(), value.end()))
        std::abort();
    if (!sameExceptIp(before, after))
        std::abort();
    return 0;
}
