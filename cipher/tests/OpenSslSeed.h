// OpenSSL's own SEED-CBC as the independent reference for the tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif
#ifdef OPENSSL_NO_SEED
#error "the reference needs OpenSSL with SEED"
#endif

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<std::uint8_t>;

// SEED sits in OpenSSL 3's legacy provider. Returns an error text, empty when
// the reference is usable; the callers fail on it rather than skip.
inline std::string LoadSeedProviders() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Unloaded at exit, so the leak checker sees nothing of them.
    struct Providers {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers() {
            if (legacy != nullptr)
                OSSL_PROVIDER_unload(legacy);
            if (fallback != nullptr)
                OSSL_PROVIDER_unload(fallback);
        }
    };
    static const Providers providers;
    if (providers.legacy == nullptr) {
        return "OpenSSL's legacy provider cannot be loaded";
    }
    if (providers.fallback == nullptr) {
        return "OpenSSL's default provider cannot be loaded";
    }
#endif
    return {};
}

inline Bytes SeedCbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const Bytes& in,
                     bool padding) {
    if (const std::string error = LoadSeedProviders(); !error.empty()) {
        throw std::runtime_error(error);
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 32);
    int n = 0;
    int tail = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_seed_cbc(), nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        throw std::runtime_error("OpenSSL SEED-CBC failed");
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

} // namespace oracle
