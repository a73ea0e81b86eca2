// Cost of a device handshake (new key pair, remote key, ECDH, session key)
// against the bare ECDH step of wolfCrypt it is built on. Every iteration
// meets a device key it has not seen, as every real session does: wolfCrypt
// caches tables for points it has used, which would make a repeated key
// look forty times cheaper.

#include <benchmark/benchmark.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/random.h>

#include <memory>

#include "device/st_encrypt.h"

namespace {

struct KeysDeleter {
    void operator()(UmpSessionKeys* keys) const {
        freeSessionKeys(keys);
        delete keys;
    }
};
using KeysPtr = std::unique_ptr<UmpSessionKeys, KeysDeleter>;

KeysPtr keysWithPair(benchmark::State& state) {
    KeysPtr keys(new UmpSessionKeys{});
    if (initX509(keys.get()) <= 0) state.SkipWithError("initX509 failed");
    return keys;
}

void BM_Handshake(benchmark::State& state) {
    KeysPtr device = keysWithPair(state);
    KeysPtr engine(new UmpSessionKeys{});
    for (auto _ : state) {
        state.PauseTiming();
        bool fresh = initX509(device.get()) > 0;
        state.ResumeTiming();
        if (!fresh || initX509(engine.get()) <= 0 ||
            deriveSessionKey(engine.get(), device->publicKeyDer, device->publicKeyDerLen) != 0) {
            state.SkipWithError("handshake failed");
            break;
        }
        benchmark::DoNotOptimize(engine->sessionKey);
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

void BM_WolfEcdh(benchmark::State& state) {
    KeysPtr engine = keysWithPair(state);
    KeysPtr device = keysWithPair(state);
    // Let deriveSessionKey load the remote key, then time the ECDH alone.
    if (deriveSessionKey(engine.get(), device->publicKeyDer, device->publicKeyDerLen) != 0) {
        state.SkipWithError("key agreement failed");
        return;
    }
    WC_RNG rng;
    if (wc_InitRng(&rng) != 0 || wc_ecc_set_rng(&engine->ownKey, &rng) != 0) {
        state.SkipWithError("no random generator");
        return;
    }
    uint8_t secret[kEccSharedSecretSize];
    for (auto _ : state) {
        state.PauseTiming();
        wc_ecc_free(&engine->remoteKey);
        bool fresh = initX509(device.get()) > 0 &&
                     setRemotePublicKey(device->publicKeyDer, static_cast<std::size_t>(device->publicKeyDerLen),
                                        &engine->remoteKey) == 0;
        engine->remoteKeyLive = fresh;
        state.ResumeTiming();
        if (!fresh) {
            state.SkipWithError("no fresh device key");
            break;
        }
        word32 length = sizeof secret;
        if (wc_ecc_shared_secret(&engine->ownKey, &engine->remoteKey, secret, &length) != 0) {
            state.SkipWithError("wc_ecc_shared_secret failed");
            break;
        }
        benchmark::DoNotOptimize(secret);
    }
    wc_FreeRng(&rng);
}
BENCHMARK(BM_WolfEcdh)->Unit(benchmark::kMicrosecond);

}  // namespace
