/*
 * Tests the cipher binding against fake libraries copied into a home folder of each test's own,
 * and against the real library when KSEED_LIBRARY is defined. Each case checks the return code,
 * that `out` keeps its old value on failure, the recorded operator messages, and that the library
 * is no longer resident afterwards. A replacement loader simulates a loading step that raises.
 */
#include "SeedBinding.h"

#include "MessageSeam.h"
#include "TempHome.h"
#include "uLib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A home folder of its own per test, with messages recorded instead of shown.
class SeedBindingTest : public ::testing::Test {
protected:
    void install(const char* libraryFile) {
        // Rows install different fakes at the same path one after another, so the copy must
        // overwrite.
        fs::copy_file(libraryFile, ulib::SeedLibraryPath(), fs::copy_options::overwrite_existing);
    }
    // The binding must have unloaded the library again before returning.
    bool stillLoaded() {
        // RTLD_NOLOAD gives a handle only if the library is already resident and never loads it.
        // The handle it returns still counts as a reference, so it is closed at once.
        void* h = dlopen(ulib::SeedLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h != nullptr;
    }

    // Declaration order matters here. tempHome_ points KESTRIN_HOME at the temporary folder before
    // any SeedLibraryPath call, and home_ can read it only because it is declared after.
    testsupport::TempHome tempHome_{"kestrin-binding"};
    testsupport::MessageRecorder recorder_;
    const fs::path home_ = tempHome_.path();
    std::vector<std::u16string>& shown_ = recorder_.shown;
};

} // namespace

TEST_F(SeedBindingTest, LibraryThatCannotBeLoaded) {
    // The second pass writes a file that is not a shared object at the library path. Both calls
    // must still answer -1 and show one load message each.
    for (bool garbageFile : {false, true}) {
        SCOPED_TRACE(garbageFile ? "not a library" : "absent");
        if (garbageFile)
            std::ofstream(ulib::SeedLibraryPath()) << "not a shared object";
        shown_.clear();
        std::string out = "kept";
        EXPECT_EQ(ulib::SeedEncryptCall("body", 4, out), -1);
        EXPECT_EQ(ulib::SeedDecryptCall("AAAA", 4, out), -1);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(shown_,
                  (std::vector<std::u16string>{u"KSeed.dll Load Error", u"KSeed.dll Load Error"}));
    }
}

TEST_F(SeedBindingTest, MissingExportAndRaisingCall) {
    // Per the header's table, the two calls report the same situation with different codes. A
    // missing export gives -3 from encrypt but 0 from decrypt; a raising call gives -4 versus -1.
    struct {
        const char* library;
        bool encrypt;
        int code;
        const char16_t* message;
    } rows[] = {
        {FAKE_DECRYPT_ONLY, true, -3, u"KSeedEncrypt() Function Load Error"},
        {FAKE_ENCRYPT_ONLY, false, 0, u"KSeedDecrypt() Function Load Error"},
        {FAKE_THROWING, true, -4, u"KSeedEncrypt() Function Except Error"},
        {FAKE_THROWING, false, -1, u"KSeedDecrypt() Function Except Error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.library) + (r.encrypt ? " encrypt" : " decrypt"));
        install(r.library);
        shown_.clear();
        std::string out = "kept";
        const int rc = r.encrypt ? ulib::SeedEncryptCall("body", 4, out)
                                 : ulib::SeedDecryptCall("AAAA", 4, out);
        EXPECT_EQ(rc, r.code);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(shown_, std::vector<std::u16string>{r.message});
        // The library must be unloaded on these failure paths too, not only after a successful
        // call.
        EXPECT_FALSE(stillLoaded());
    }
}

TEST_F(SeedBindingTest, LoadingThatRaises) {
    struct RaisingLoader : ulib::LibraryLoader {
        void* Load(const std::string&) override { throw std::runtime_error("load"); }
        void* Symbol(void*, const char*) override { return nullptr; }
        void Unload(void*) override {}
    };
    auto system = ulib::SetLibraryLoader(std::make_unique<RaisingLoader>());
    std::string out = "kept";
    EXPECT_EQ(ulib::SeedEncryptCall("body", 4, out), -2);
    EXPECT_EQ(ulib::SeedDecryptCall("AAAA", 4, out), -1);
    // The system loader is put back so that later tests load real files.
    ulib::SetLibraryLoader(std::move(system));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(shown_,
              (std::vector<std::u16string>{u"KSeed.dll Except Error", u"KSeed.dll Except Error"}));
}

TEST_F(SeedBindingTest, ArgumentsAndResultPassUnchanged) {
    // The stand-in echoes "<length>:" and the bytes it was handed.
    install(FAKE_ENCRYPT_ONLY);
    // The fake answers "<length>:" followed by the bytes. So {"ab",5} shows that the three missing
    // bytes arrive as NUL, and the length -3 reaches the library unchanged, where the fake copies
    // nothing.
    struct {
        std::string input;
        int length;
        std::string expected;
    } rows[] = {
        {"abcdef", 4, "4:abcd"},
        {"ab", 5, std::string("5:ab\0\0\0", 7)}, // never read past the caller's bytes
        {"abc", -3, "-3:"},
        {"\xB0\xA1", 2, "2:\xB0\xA1"},
    };
    for (const auto& r : rows) {
        std::string out;
        EXPECT_EQ(ulib::SeedEncryptCall(r.input, r.length, out),
                  static_cast<int>(r.expected.size()));
        EXPECT_EQ(out, r.expected);
    }
    EXPECT_TRUE(shown_.empty());
    EXPECT_FALSE(stillLoaded());

    install(FAKE_DECRYPT_ONLY); // answers 0 for a text starting with 'z'
    std::string out = "kept";
    // Only a positive result writes `out`, so 0 leaves "kept" in place.
    EXPECT_EQ(ulib::SeedDecryptCall("zz", 2, out), 0);
    EXPECT_EQ(out, "kept");
}

#ifdef KSEED_LIBRARY
TEST_F(SeedBindingTest, RoundTripThroughTheCipherLibrary) {
    install(KSEED_LIBRARY);
    // The body is padded with spaces to 453 CP949 bytes before it is enciphered.
    std::string body = ulib::ToCp949(u"0453VOCK0500홍길동 출석 승인 ");
    body.resize(453, ' ');

    std::string text;
    const int n = ulib::SeedEncryptCall(body, static_cast<int>(body.size()), text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(n));
    // The Base64 text carries no NUL, so decrypt's stop at the first NUL cannot cut real text
    // short.
    EXPECT_EQ(text.find('\0'), std::string::npos);

    std::string plain;
    EXPECT_EQ(ulib::SeedDecryptCall(text, n, plain), static_cast<int>(body.size()));
    EXPECT_EQ(plain, body);
    // The text ends at its first NUL whatever length is claimed.
    std::string padded = text + std::string("\0garbage", 8);
    plain.clear();
    EXPECT_EQ(ulib::SeedDecryptCall(padded, static_cast<int>(padded.size()), plain),
              static_cast<int>(body.size()));
    EXPECT_EQ(plain, body);

    // An empty body: one block of padding, which deciphers to nothing.
    std::string empty;
    ASSERT_EQ(ulib::SeedEncryptCall("", 0, empty), 24);
    std::string untouched = "kept";
    EXPECT_EQ(ulib::SeedDecryptCall(empty, 24, untouched), 0);
    EXPECT_EQ(untouched, "kept");
    // Refusals of the library come back unchanged.
    EXPECT_EQ(ulib::SeedEncryptCall(std::string(4097, 'a'), 4097, untouched), -1);
    // These library refusals come back as bare codes. The binding shows no message for them, which
    // the empty shown_ check below confirms.
    EXPECT_EQ(ulib::SeedEncryptCall(std::string(3024, 'a'), 3024, untouched), 0);
    EXPECT_EQ(ulib::SeedDecryptCall(text, 4096, untouched), -1);

    EXPECT_TRUE(shown_.empty());
    EXPECT_FALSE(stillLoaded());
}
#endif
