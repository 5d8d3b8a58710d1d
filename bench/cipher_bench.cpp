// SEED-CBC throughput of the KSeed core, OpenSSL (EVP_seed_cbc) and Botan
// ("SEED/CBC/NoPadding") side by side, with the ratios printed after the run,
// and the per-call cost of the two KSeed exports on a typical 453-byte record.
#include "KSeed.h"
#include "SeedCore.h"

#include <benchmark/benchmark.h>
#include <botan/cipher_mode.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// All three implementations get the same key and IV, so each does the same work on the same data.
constexpr std::uint8_t kKey[16] = {0x28, 0xDB, 0xC3, 0xBC, 0x49, 0xFF, 0xD8, 0x7D,
                                   0xCF, 0xA5, 0x09, 0xB1, 0x1D, 0x42, 0x2B, 0xE7};
constexpr std::uint8_t kIv[16] = {0x3C, 0x5A, 0x7E, 0x9B, 0x1D, 0x2F, 0x4A, 0x6C,
                                  0x8E, 0x0B, 0x2D, 0x4F, 0x6A, 0x8C, 0x1E, 0x3B};

// These sizes are passed as range(0): one block, the typical record, 4096 bytes and 1 MiB.
// PrintRatios walks the same list, so its rows match the registered names.
const std::vector<long> kSizes = {16, 453, 4096, 1 << 20};
// Order matters: indexes 0, 1 and 2 are the rate[] columns in PrintRatios, and the ratios divide
// index 0 by 1 and by 2.
const char* const kImpls[] = {"KSeed", "OpenSSL", "Botan"};

// CBC works on whole blocks: 453 bytes are measured as their 464 padded bytes.
std::size_t Padded(long size) {
    // Rounds up to whole 16-byte blocks: 453 + 15 = 468, 468 / 16 = 29, and 29 * 16 = 464. A size
    // of 16 stays 16.
    return (static_cast<std::size_t>(size) + 15) / 16 * 16;
}

std::vector<std::uint8_t> Data(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

void KSeedCbc(benchmark::State& state, bool encrypt) {
    const std::size_t size = Padded(state.range(0));
    auto in = Data(size);
    std::vector<std::uint8_t> out(size);
    // Keys are expanded once before the loop, as the other libraries set their key outside it, so
    // only the CBC pass is timed.
    kseed::RoundKeys keys;
    kseed::ExpandKey(kKey, keys);
    for (auto _ : state) {
        if (encrypt) {
            // The count is in blocks: 464 bytes give 29.
            kseed::CbcEncrypt(keys, kIv, in.data(), out.data(), size / 16);
        } else {
            kseed::CbcDecrypt(keys, kIv, in.data(), out.data(), size / 16);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Throughput counts padded bytes, so the 453 run reports 464 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void OpenSslCbc(benchmark::State& state, bool encrypt) {
    const std::size_t size = Padded(state.range(0));
    auto in = Data(size);
    // One block of room beyond the input for EVP_CipherUpdate's output.
    std::vector<std::uint8_t> out(size + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Under OpenSSL 3, SEED comes from the legacy provider loaded in main. If it is not there, the
    // init fails and the run is skipped with an error, which PrintRatios then shows as 0.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_seed_cbc(), nullptr, kKey, kIv, encrypt) != 1) {
        state.SkipWithError("OpenSSL SEED-CBC unavailable (legacy provider)");
        return;
    }
    // Padding is off because the inputs are already whole blocks and EVP_CipherFinal_ex is never
    // called.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    for (auto _ : state) {
        int n = 0;
        // Same key, fresh IV per message, as for the others.
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, kIv, encrypt);
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BotanCbc(benchmark::State& state, bool encrypt) {
    const std::size_t size = Padded(state.range(0));
    // The same buffer is transformed again on every iteration; its changing contents do not affect
    // the timing.
    auto buf = Data(size); // Botan transforms in place
    auto mode = Botan::Cipher_Mode::create("SEED/CBC/NoPadding",
                                           encrypt ? Botan::ENCRYPTION : Botan::DECRYPTION);
    if (!mode) {
        state.SkipWithError("Botan SEED/CBC unavailable");
        return;
    }
    mode->set_key(kKey, sizeof kKey);
    for (auto _ : state) {
        // start() restarts the chain from the fixed IV for each message, like OpenSSL's re-init
        // and KSeed's kIv.
        mode->start(kIv, sizeof kIv);
        mode->process(buf.data(), size);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Times the whole export on 453 bytes, including its padding and Base64. No bytes-processed
// counter is set, so these runs stay out of the ratio table.
void KSeedEncryptCall(benchmark::State& state) {
    const auto record = Data(453);
    std::vector<char> text(KSEED_AREA_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KSeedEncrypt(record.data(), 453, text.data()));
    }
}

void KSeedDecryptCall(benchmark::State& state) {
    const auto record = Data(453);
    std::vector<char> text(KSEED_AREA_SIZE);
    // Encrypted once before the loop, where n is the text length, so the loop times decryption
    // only.
    const int n = KSeedEncrypt(record.data(), 453, text.data());
    std::vector<unsigned char> plain(KSEED_AREA_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KSeedDecrypt(text.data(), n, plain.data()));
    }
}

// Prints the usual console table and keeps each run's bytes per second.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Forwards first so the table prints as usual. Runs with an error, or without a
    // bytes_per_second counter (the call/ ones), are then skipped.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (run.error_occurred || it == run.counters.end()) {
                continue;
            }
            // With repetitions the median stands for the benchmark.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // A median aggregate goes into medians_ and a single iteration run into rates_; mean,
            // stddev and other aggregates are dropped.
            if (median || run.run_type == Run::RT_Iteration) {
                (median ? medians_ : rates_)[run.run_name.str()] = it->second.value;
            }
        }
    }

    void PrintRatios() const {
        std::printf(
            "\nSEED-CBC throughput, MB/s of CPU time, and KSeed core / peer (>1: KSeed faster)\n");
        std::printf("%-8s %8s %10s %10s %10s %12s %12s\n", "", "size", "KSeed", "OpenSSL", "Botan",
                    "vs OpenSSL", "vs Botan");
        for (const char* dir : {"encrypt", "decrypt"}) {
            for (long size : kSizes) {
                double rate[3] = {0, 0, 0};
                for (int i = 0; i < 3; ++i) {
                    const std::string name =
                        std::string("cbc_") + dir + "/" + kImpls[i] + "/" + std::to_string(size);
                    const auto median = medians_.find(name);
                    const auto single = rates_.find(name);
                    // A median is preferred, then a single run, else 0. Dividing bytes per second
                    // by 1e6 gives MB/s: 250,000,000 becomes 250.0.
                    rate[i] = median != medians_.end() ? median->second / 1e6
                              : single != rates_.end() ? single->second / 1e6
                                                       : 0;
                }
                // A ratio shows 0 when the peer has no rate, for example when OpenSSL was skipped.
                // KSeed at 250 MB/s against 200 MB/s prints 1.25x.
                std::printf("%-8s %8ld %10.1f %10.1f %10.1f %11.2fx %11.2fx\n", dir, size, rate[0],
                            rate[1], rate[2], rate[1] > 0 ? rate[0] / rate[1] : 0,
                            rate[2] > 0 ? rate[0] / rate[2] : 0);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
    std::map<std::string, double> medians_;
};

void Register() {
    for (bool encrypt : {true, false}) {
        const std::string prefix = encrypt ? "cbc_encrypt/" : "cbc_decrypt/";
        // ArgsProduct appends each size to the name, giving names such as cbc_encrypt/KSeed/453,
        // the form PrintRatios rebuilds.
        benchmark::RegisterBenchmark((prefix + "KSeed").c_str(), KSeedCbc, encrypt)
            ->ArgsProduct({kSizes});
        benchmark::RegisterBenchmark((prefix + "OpenSSL").c_str(), OpenSslCbc, encrypt)
            ->ArgsProduct({kSizes});
        benchmark::RegisterBenchmark((prefix + "Botan").c_str(), BotanCbc, encrypt)
            ->ArgsProduct({kSizes});
    }
    benchmark::RegisterBenchmark("call/KSeedEncrypt/453", KSeedEncryptCall);
    benchmark::RegisterBenchmark("call/KSeedDecrypt/453", KSeedDecryptCall);
}

} // namespace

int main(int argc, char** argv) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Once a provider is loaded explicitly, the default provider is no longer loaded on its own,
    // so both are loaded here. A failure only prints a notice, and the OpenSSL runs then skip
    // themselves.
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr ||
        OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
        std::fprintf(stderr, "OpenSSL's legacy provider cannot be loaded: no OpenSSL figures\n");
    }
#endif
    // Registered before Initialize, so the usual benchmark filter flags can select among these
    // names.
    Register();
    benchmark::Initialize(&argc, argv);
    // Exits with status 1 on flags the library did not consume, instead of running with them
    // ignored.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after every run has been reported and before Shutdown.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
