// What loading and unloading the cipher library around every call costs: the
// binding against the same exports called through a handle kept open.
#include "HomeFolder.h"
#include "SeedBinding.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using EncryptExport = std::int32_t (*)(const unsigned char*, std::int32_t, char*);
using DecryptExport = std::int32_t (*)(const char*, std::int32_t, unsigned char*);

struct Library {
    void* handle = nullptr;
    EncryptExport encrypt = nullptr;
    DecryptExport decrypt = nullptr;
};

// Opens the library once with RTLD_NOW, so every symbol is resolved at load and not during the
// first timed call. The function-local static keeps the handle open for the rest of the process.
// If dlopen fails, the returned Library holds only nulls, and main checks the two export pointers
// before anything runs.
Library& direct() {
    static Library lib = [] {
        Library l;
        l.handle = dlopen(KSEED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle)
            return l;
        void* e = dlsym(l.handle, "KSeedEncrypt");
        void* d = dlsym(l.handle, "KSeedDecrypt");
        // dlsym returns a data pointer; copying its bytes with memcpy puts it into the
        // function-pointer type without casting between object and function pointers.
        std::memcpy(&l.encrypt, &e, sizeof(e));
        std::memcpy(&l.decrypt, &d, sizeof(d));
        return l;
    }();
    return lib;
}

// A 453-byte approval request body.
const std::string& record() {
    // Starts from a fixed 12-character prefix and pads with cycling digits until it has 453
    // characters. At size 12 the next character is '0' + 12 % 10 = '2', then '3', and so on.
    static const std::string r = [] {
        std::string s = "0449VOCK0500";
        while (s.size() < 453)
            s += static_cast<char>('0' + s.size() % 10);
        return s;
    }();
    return r;
}

const std::string& cipherText() {
    static const std::string t = [] {
        // 4097 bytes hold an encryption text of up to 4096 characters plus the NUL that the export
        // writes after it.
        std::vector<char> out(4097, '\0');
        const int n = direct().encrypt(reinterpret_cast<const unsigned char*>(record().data()),
                                       static_cast<int>(record().size()), out.data());
        // A return of zero or below gives an empty string, so the decrypt benchmarks then run on
        // empty input.
        return std::string(out.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }();
    return t;
}

// Baseline: the export is called through the handle that direct() keeps open, and the output
// buffer is allocated once outside the loop, so only the call is timed.
void BM_EncryptDirect(benchmark::State& state) {
    std::vector<char> out(4097);
    const auto* plain = reinterpret_cast<const unsigned char*>(record().data());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            direct().encrypt(plain, static_cast<int>(record().size()), out.data()));
}
// Same record through ulib::SeedEncryptCall, reusing one output string across iterations.
void BM_EncryptBinding(benchmark::State& state) {
    std::string out;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ulib::SeedEncryptCall(record(), static_cast<int>(record().size()), out));
}
void BM_DecryptDirect(benchmark::State& state) {
    std::vector<unsigned char> out(4097);
    for (auto _ : state)
        benchmark::DoNotOptimize(direct().decrypt(
            cipherText().data(), static_cast<int>(cipherText().size()), out.data()));
}
void BM_DecryptBinding(benchmark::State& state) {
    std::string out;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ulib::SeedDecryptCall(cipherText(), static_cast<int>(cipherText().size()), out));
}
BENCHMARK(BM_EncryptDirect);
BENCHMARK(BM_EncryptBinding);
BENCHMARK(BM_DecryptDirect);
BENCHMARK(BM_DecryptBinding);

// Keeps each run's CPU time per iteration (steadier than wall time on a busy
// machine) so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Records first, then forwards, so the console table still prints. Only plain iteration runs
    // without an error are kept, keyed by benchmark name; a later run with the same name
    // overwrites an earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    // The binding loads the library from the home folder: give it one of its own.
    std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    // direct() is called here, before any benchmark, so a missing library or export ends the
    // program with status 1 before timing starts.
    if (!mkdtemp(tmpl.data()) || !direct().encrypt || !direct().decrypt) {
        std::fprintf(stderr, "cannot prepare the cipher library\n");
        return 1;
    }
    // The last argument, 1, overwrites any inherited KESTRIN_HOME. This runs before the copy,
    // whose destination is asked of ulib::SeedLibraryPath().
    setenv("KESTRIN_HOME", tmpl.c_str(), 1);
    fs::copy_file(KSEED_LIBRARY, ulib::SeedLibraryPath());

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char* op : {"Encrypt", "Decrypt"}) {
        const std::string d = std::string("BM_") + op + "Direct";
        const std::string b = std::string("BM_") + op + "Binding";
        // A ratio prints only when both runs were recorded and the direct time is above zero. For
        // example, 1500 ns through the binding and 300 ns direct prints 5.0x.
        if (reporter.times.count(d) && reporter.times.count(b) && reporter.times[d] > 0)
            std::printf("%s through the binding / direct: %.1fx (%.0f ns vs %.0f ns CPU)\n", op,
                        reporter.times[b] / reporter.times[d], reporter.times[b],
                        reporter.times[d]);
    }
    // Removes the temporary home together with the copied library.
    fs::remove_all(tmpl);
    return 0;
}
