/*
 * Wraps wolfCrypt for the device session: one process-wide random generator, scoped AES and HMAC
 * contexts that free only what they set up, and key objects inside UmpSessionKeys guarded by live
 * flags. The handshake runs initX509 first, which makes a fresh own key pair and its DER public
 * key. deriveSessionKey then takes the device's DER key, validates it, computes the P-256 ECDH
 * secret and turns it into a 16-byte HMAC-MD5 session key. aesGcmEncrypt and aesGcmDecrypt seal
 * and open nonce, ciphertext and tag blobs with that key, and hex2bin decodes hex text.
 */
#include "device/st_encrypt.h"

#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/error-crypt.h>
#include <wolfssl/wolfcrypt/hmac.h>
#include <wolfssl/wolfcrypt/random.h>
#include <wolfssl/wolfcrypt/wc_port.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr int kEccKeySize = 32;  // P-256
// Stack buffer for the DER export; the result must also fit publicKeyDer before it is copied
// there.
constexpr word32 kDerScratchSize = 512;

// One generator for the whole process: seeded once, then shared by key
// generation, the ECDH blinding and the GCM nonces. It outlives every key
// that holds a pointer to it.
class SharedRng {
public:
    // wolfCrypt_Init runs before seeding. If wc_InitRng fails, the object stays unready and get
    // returns null for the rest of the process, because nothing retries it.
    SharedRng() {
        wolfCrypt_Init();
        ready_ = wc_InitRng(&rng_) == 0;
    }
    ~SharedRng() {
        if (ready_) wc_FreeRng(&rng_);
    }
    SharedRng(const SharedRng&) = delete;
    SharedRng& operator=(const SharedRng&) = delete;

    WC_RNG* get() { return ready_ ? &rng_ : nullptr; }

private:
    WC_RNG rng_{};
    bool ready_ = false;
};

// The function-local static is built on the first call, once even when threads race, and destroyed
// at exit. Every caller must handle a null result.
WC_RNG* sharedRng() {
    static SharedRng rng;
    return rng.get();
}

class AesContext {
public:
    AesContext() = default;
    // Only a context that init set up is freed, so destroying one after a failed init, or with no
    // init at all, touches nothing.
    ~AesContext() {
        if (live_) wc_AesFree(&aes_);
    }
    AesContext(const AesContext&) = delete;
    AesContext& operator=(const AesContext&) = delete;

    bool init() {
        live_ = wc_AesInit(&aes_, nullptr, INVALID_DEVID) == 0;
        return live_;
    }
    Aes* get() { return &aes_; }

private:
    Aes aes_{};
    bool live_ = false;
};

class HmacContext {
public:
    HmacContext() = default;
    // Same rule as AesContext: only a context whose init succeeded is freed.
    ~HmacContext() {
        if (live_) wc_HmacFree(&hmac_);
    }
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;

    bool init() {
        live_ = wc_HmacInit(&hmac_, nullptr, INVALID_DEVID) == 0;
        return live_;
    }
    Hmac* get() { return &hmac_; }

private:
    Hmac hmac_{};
    bool live_ = false;
};

// Clearing the flag makes a second release a no-op, which is what lets freeSessionKeys run again
// on an already freed record.
void releaseKey(ecc_key* key, bool* live) {
    if (*live) wc_ecc_free(key);
    *live = false;
}

// wolfCrypt takes lengths as word32; where size_t is wider, the later casts would truncate, so
// callers reject such values first.
bool fitsWord32(std::size_t value) { return value <= std::numeric_limits<word32>::max(); }

// Returns 0 to 15 for one hex character of either case, or -1 for anything else.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void freeSessionKeys(UmpSessionKeys* keys) {
    releaseKey(&keys->ownKey, &keys->ownKeyLive);
    releaseKey(&keys->remoteKey, &keys->remoteKeyLive);
}

// Both key objects are released first, and remoteKey is only initialised empty, for
// deriveSessionKey to replace. publicKeyDerLen doubles as the return value, so a failure leaves -1
// to -4 in the record and ownKeyLive false.
int initX509(UmpSessionKeys* keys) {
    freeSessionKeys(keys);
    if (wc_ecc_init(&keys->remoteKey) != 0) {
        keys->publicKeyDerLen = -2;
        return keys->publicKeyDerLen;
    }
    keys->remoteKeyLive = true;
    keys->publicKeyDerLen = makeEccX509Cert(keys, &keys->ownKey);
    keys->ownKeyLive = keys->publicKeyDerLen > 0;
    return keys->publicKeyDerLen;
}

// Initialises `ownKey`, which must hold no live state; on failure it is left
// freed again.
int makeEccX509Cert(UmpSessionKeys* keys, ecc_key* ownKey) {
    // A null generator fails before ownKey is touched, so on -1 the key was never initialised.
    WC_RNG* rng = sharedRng();
    if (rng == nullptr) return -1;
    if (wc_ecc_init(ownKey) != 0) return -2;
    int rc = wc_ecc_make_key(rng, kEccKeySize, ownKey);
    if (rc != 0) {
        std::printf("wc_ecc_make_key_ex error %s (%d)\n", wc_GetErrorString(rc), rc);
        wc_ecc_free(ownKey);
        return -3;
    }
    uint8_t der[kDerScratchSize] = {};
    rc = wc_EccPublicKeyToDer(ownKey, der, kDerScratchSize, 1);
    // Zero or a negative rc means the export failed; a DER longer than publicKeyDer is refused
    // too.
    if (rc <= 0 || static_cast<std::size_t>(rc) > sizeof keys->publicKeyDer) {
        std::printf("wc_EccKeyToDer error %s (%d)\n", wc_GetErrorString(rc), rc);
        wc_ecc_free(ownKey);
        return -4;
    }
    std::memcpy(keys->publicKeyDer, der, static_cast<std::size_t>(rc));
    return rc;
}

// Initialises `remoteKey`, which must hold no live state; on failure it is
// left freed again.
int setRemotePublicKey(const uint8_t* der, std::size_t length, ecc_key* remoteKey) {
    // Null input and lengths beyond word32 are rejected before wc_ecc_init, so on BAD_FUNC_ARG
    // remoteKey is untouched.
    if (der == nullptr || !fitsWord32(length)) return BAD_FUNC_ARG;
    int rc = wc_ecc_init(remoteKey);
    if (rc != 0) return rc;
    word32 index = 0;
    rc = wc_EccPublicKeyDecode(der, &index, remoteKey, static_cast<word32>(length));
    // The library would happily multiply by a point off the curve, and so
    // leak bits of our key to a forged offer.
    if (rc == 0) rc = wc_ecc_check_key(remoteKey);
    if (rc != 0) {
        wc_ecc_free(remoteKey);
        return rc;
    }
    return 0;
}

int getEccSharedKey(uint8_t* out, ecc_key* ownKey, ecc_key* remoteKey) {
    WC_RNG* rng = sharedRng();
    // The shared generator is attached to ownKey on every call, so the ECDH step does not depend
    // on how the key was created.
    if (rng == nullptr || wc_ecc_set_rng(ownKey, rng) != 0) {
        std::printf("set rng error.\n");
        return -1;
    }
    word32 outLength = kEccSharedSecretSize;
    int rc = wc_ecc_shared_secret(ownKey, remoteKey, out, &outLength);
    // A positive library code becomes -1 so it cannot be mistaken for the byte count returned on
    // success.
    if (rc != 0) return rc < 0 ? rc : -1;
    return static_cast<int>(outLength);
}

int deriveSessionKey(UmpSessionKeys* keys, const uint8_t* remoteDer, std::size_t remoteDerLength) {
    // The old remote key goes first, so a failed handshake leaves remoteKeyLive false rather than
    // a stale key.
    releaseKey(&keys->remoteKey, &keys->remoteKeyLive);
    int rc = setRemotePublicKey(remoteDer, remoteDerLength, &keys->remoteKey);
    if (rc < 0) {
        std::printf("ERROR setRemotePublicKey: %d\n", rc);
        return rc;
    }
    keys->remoteKeyLive = true;

    uint8_t secret[kEccSharedSecretSize];
    // Without a live own key (initX509 not run, or failed) this fails with BAD_STATE_E. Any length
    // other than 32 also counts as failure, and a non-negative result is turned into -1.
    rc = keys->ownKeyLive ? getEccSharedKey(secret, &keys->ownKey, &keys->remoteKey) : BAD_STATE_E;
    if (rc != static_cast<int>(kEccSharedSecretSize)) {
        if (rc >= 0) rc = -1;
        std::printf("ERROR: getEccSharedKey %d\n", rc);
        return rc;
    }

    // The key wraps round the end of the table.
    uint8_t saltRing[sizeof keys->saltTable + kSessionKeySize];
    // saltRing holds the 256-byte table followed by its first 16 bytes again, so a 16-byte window
    // may start at any of the 256 offsets.
    std::memcpy(saltRing, keys->saltTable, sizeof keys->saltTable);
    std::memcpy(saltRing + sizeof keys->saltTable, keys->saltTable, kSessionKeySize);
    int digestLength = 0;
    // secret[0] picks where the window starts: 250 gives table bytes 250 to 255, then 0 to 9, as
    // the HMAC key. The largest start, 255, ends at ring index 270, inside the 272 bytes. The
    // secret is the message, and the 16-byte MD5 digest becomes the session key.
    rc = hmacMD5(secret, sizeof secret, saltRing + secret[0], kSessionKeySize, keys->sessionKey, &digestLength);
    // explicit_bzero keeps the wipe even though secret is not read again. It runs whether or not
    // the HMAC succeeded.
    explicit_bzero(secret, sizeof secret);
    if (rc != 0) return rc;
    keys->sessionKeyLen = digestLength;
    return 0;
}

int hmacMD5(const uint8_t* message, std::size_t length, const uint8_t* key, std::size_t keyLength, uint8_t* out,
            int* outLength) {
    *outLength = 0;
    // outLength stays 0 on every failure and becomes the 16-byte MD5 size only on success.
    if (!fitsWord32(length) || !fitsWord32(keyLength)) return -1;
    // The context frees itself on every return, including a failure partway through the chain of
    // calls.
    HmacContext hmac;
    if (!hmac.init() || wc_HmacSetKey(hmac.get(), WC_MD5, key, static_cast<word32>(keyLength)) != 0 ||
        wc_HmacUpdate(hmac.get(), message, static_cast<word32>(length)) != 0 || wc_HmacFinal(hmac.get(), out) != 0) {
        return -1;
    }
    *outLength = WC_MD5_DIGEST_SIZE;
    return 0;
}

// `plain` may be `out + kGcmNonceSize` (encryption in place) or lie apart
// from `out`.
int aesGcmEncrypt(const uint8_t* plain, std::size_t length, const uint8_t* key, std::size_t keyLength, uint8_t* out,
                  int* outLength) {
    int rc = 0;
    AesContext aes;
    // Each call draws a fresh 12-byte nonce into out. The ciphertext follows at out + 12 and the
    // tag right after it, at out + 12 + length, so 100 plaintext bytes give a 128-byte blob.
    WC_RNG* rng = sharedRng();
    // Rejecting lengths within kGcmOverhead of INT_MAX keeps the int result, length + 28, from
    // overflowing.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kGcmOverhead || !fitsWord32(keyLength)) {
        rc = AES_GCM_ENCRYPT_FAILED;
    } else if (!aes.init()) {
        rc = AES_GCM_ENCRYPT_INIT;
    } else if (wc_AesGcmSetKey(aes.get(), key, static_cast<word32>(keyLength)) != 0) {
        rc = AES_GCM_ENCRYPT_SET_KEY;
    } else if (rng == nullptr || wc_RNG_GenerateBlock(rng, out, kGcmNonceSize) != 0 ||
               wc_AesGcmEncrypt(aes.get(), out + kGcmNonceSize, plain, static_cast<word32>(length), out,
                                kGcmNonceSize, out + kGcmNonceSize + length, kGcmTagSize, nullptr, 0) != 0) {
        rc = AES_GCM_ENCRYPT_FAILED;
    }
    // Failures return one of the AesGcmError codes, and outLength is written only on success.
    if (rc != 0) {
        std::printf("aesGcmEncrypt error no:%d\n", rc);
        return rc;
    }
    *outLength = static_cast<int>(length + kGcmOverhead);
    return 0;
}

int aesGcmDecrypt(const uint8_t* blob, std::size_t length, const uint8_t* key, std::size_t keyLength, uint8_t* out,
                  int* outLength) {
    // A blob too short for nonce and tag is answered with success and an empty string: 28 bytes or
    // fewer give outLength 0 and out[0] set to NUL.
    if (length <= kGcmOverhead) {
        *outLength = 0;
        out[0] = '\0';
        return 0;
    }
    // Example: a 40-byte blob holds 12 plaintext bytes read from blob + 12, with the tag at blob +
    // 24, and out needs 13 bytes.
    std::size_t plainLength = length - kGcmOverhead;
    int rc = 0;
    // wc_AesGcmDecrypt checks the tag against nonce and ciphertext; a mismatch lands in the
    // failure branch.
    AesContext aes;
    if (plainLength > static_cast<std::size_t>(std::numeric_limits<int>::max()) || !fitsWord32(keyLength)) {
        rc = AES_GCM_DECRYPT_FAILED;
    } else if (!aes.init()) {
        rc = AES_GCM_DECRYPT_INIT;
    } else if (wc_AesGcmSetKey(aes.get(), key, static_cast<word32>(keyLength)) != 0) {
        rc = AES_GCM_DECRYPT_SET_KEY;
    } else if (wc_AesGcmDecrypt(aes.get(), out, blob + kGcmNonceSize, static_cast<word32>(plainLength), blob,
                                kGcmNonceSize, blob + kGcmNonceSize + plainLength, kGcmTagSize, nullptr, 0) != 0) {
        rc = AES_GCM_DECRYPT_FAILED;
    }
    if (rc != 0) {
        // No unauthenticated plaintext is left behind.
        std::memset(out, 0, plainLength + 1);
        std::printf("aesGcmDecrypt error no:%d\n", rc);
        return rc;
    }
    // The NUL lets callers treat the plaintext as text; it is not counted in outLength.
    out[plainLength] = '\0';
    *outLength = static_cast<int>(plainLength);
    return 0;
}

void hex2bin(const char* hex, uint8_t* out, std::size_t capacity, int* count) {
    *count = 0;
    if (hex == nullptr) return;
    std::size_t length = std::strlen(hex);
    // The loop stops at the end of the string or once capacity bytes are written, whichever comes
    // first; count is the number of bytes produced.
    for (std::size_t i = 0; i < length && static_cast<std::size_t>(*count) < capacity; i += 2) {
        // Digits are read as far as they go, so "0g" gives 0 and "g0" fails.
        int high = hexDigit(hex[i]);
        int value = 0;
        if (high < 0) {
            std::printf("hex conver error.\n");
        } else {
            value = high;
            // An odd trailing digit stands alone, so "abc" decodes to 0xAB and then 0x0C.
            int low = i + 1 < length ? hexDigit(hex[i + 1]) : -1;
            if (low >= 0) value = value * 16 + low;
        }
        // A bad leading digit still stores a 0 byte and is counted.
        out[(*count)++] = static_cast<uint8_t>(value);
    }
}
