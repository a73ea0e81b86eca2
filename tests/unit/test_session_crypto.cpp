/*
 * Unit tests for the device's session crypto: AES-GCM blobs laid out as a 12-byte nonce, the
 * ciphertext and a 16-byte tag, HMAC-MD5, ECDH key agreement that turns a peer's DER public key
 * into a 16-byte session key, and hex decoding. The encrypt and decrypt helpers wrap the C calls,
 * check the lengths they report and capture stdout, so a test can compare the error line a failure
 * prints. Key-agreement tests build UmpSessionKeys through freshKeys or keysWithPair, release them
 * with freeSessionKeys through the deleter, and recompute the expected session key on their own in
 * expectedSessionKey.
 */
#include <gtest/gtest.h>

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/random.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/st_encrypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixed 16-byte key that the helpers use unless a test passes another.
const uint8_t kKey[kSessionKeySize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The blob is sized to the plaintext plus kGcmOverhead, and the reported length must match it
// exactly, so a 1-byte plaintext gives a 29-byte blob.
Bytes encrypt(const Bytes& plain, const uint8_t* key = kKey) {
    Bytes blob(plain.size() + kGcmOverhead);
    // Starts at -1 so a call that never writes the length fails the check that follows.
    int length = -1;
    EXPECT_EQ(aesGcmEncrypt(plain.data(), plain.size(), key, kSessionKeySize, blob.data(), &length), 0);
    EXPECT_EQ(length, static_cast<int>(blob.size()));
    return blob;
}

// Result of one decrypt: the return code, the plaintext (filled only when rc is 0) and everything
// the call printed to stdout.
struct Decrypted {
    int rc;
    Bytes plain;
    std::string console;
};

// The output buffer is exactly as large as the contract asks, so that the
// sanitizer sees any write past it.
Decrypted decrypt(const Bytes& blob, const uint8_t* key = kKey, std::size_t keyLength = kSessionKeySize) {
    // Plaintext size plus one byte for the terminator, with a floor of one for blobs no longer
    // than the overhead; a 29-byte blob gives room 2 and a 10-byte blob gives room 1.
    std::size_t room = (blob.size() > kGcmOverhead ? blob.size() - kGcmOverhead : 0) + 1;
    auto out = std::make_unique<uint8_t[]>(room);
    // Prefilled with 0xEE so the NUL check below passes only if the call itself wrote the
    // terminator.
    std::memset(out.get(), 0xEE, room);
    int length = -1;
    // Stdout is captured around the call, and only around it, so the console text holds just this
    // call's error line.
    testing::internal::CaptureStdout();
    int rc = aesGcmDecrypt(blob.data(), blob.size(), key, keyLength, out.get(), &length);
    Decrypted result{rc, {}, testing::internal::GetCapturedStdout()};
    if (rc == 0) {
        EXPECT_GE(length, 0);
        // The byte right after the reported plaintext must be NUL, which also proves the call
        // wrote exactly one byte past the plaintext.
        EXPECT_EQ(out[static_cast<std::size_t>(length)], '\0') << "NUL after the plaintext";
        result.plain.assign(out.get(), out.get() + length);
    }
    return result;
}

// ---------------------------------------------------------------- AES-GCM blobs

TEST(AesGcm, RoundTripsEveryLength) {
    // Lengths include zero and both sides of the 16-byte AES block size; the fill pattern wraps
    // modulo 256 through the cast.
    for (std::size_t length : {0, 1, 15, 16, 17, 100, 1500}) {
        Bytes plain(length);
        for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
        Decrypted result = decrypt(encrypt(plain));
        EXPECT_EQ(result.rc, 0) << length;
        EXPECT_EQ(result.plain, plain) << length;
    }
}

TEST(AesGcm, BlobIsNonceCiphertextTag) {
    // AES-128-GCM, zero key, zero nonce, 16 zero bytes.
    const Bytes blob = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // nonce
                        0x03, 0x88, 0xDA, 0xCE, 0x60, 0xB6, 0xA3, 0x92, 0xF3, 0x28, 0xC2, 0xB9,   // ciphertext
                        0x71, 0xB2, 0xFE, 0x78,                                                   //
                        0xAB, 0x6E, 0x47, 0xD4, 0x2C, 0xEC, 0x13, 0xBD, 0xF5, 0x3A, 0x67, 0xB2,   // tag
                        0x12, 0x57, 0xBD, 0xDF};
    const uint8_t zeroKey[kSessionKeySize] = {};
    Decrypted result = decrypt(blob, zeroKey);
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.plain, Bytes(16, 0));
}

TEST(AesGcm, EveryBlobHasAFreshNonce) {
    const Bytes plain(32, 0x5A);
    Bytes first = encrypt(plain);
    Bytes second = encrypt(plain);
    // The first 12 bytes are the nonce; two encryptions of the same plaintext must pick different
    // ones.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    // With a new nonce the ciphertext and tag differ as well, even though the plaintext and key
    // are the same.
    EXPECT_NE(Bytes(first.begin() + 12, first.end()), Bytes(second.begin() + 12, second.end()));
}

TEST(AesGcm, AnyFlippedByteFailsVerification) {
    const Bytes plain = {'t', 'o', 'k', 'e', 'n'};
    const Bytes blob = encrypt(plain);
    // Every position is tried, so nonce, ciphertext and tag bytes are each covered, and each must
    // give the same failure code and console line.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes damaged = blob;
        damaged[i] ^= 0x01;
        Decrypted result = decrypt(damaged);
        EXPECT_EQ(result.rc, AES_GCM_DECRYPT_FAILED) << "byte " << i;
        EXPECT_EQ(result.console, "aesGcmDecrypt error no:-6117\n") << "byte " << i;
    }
}

TEST(AesGcm, FailedVerificationLeavesNoPlaintext) {
    Bytes blob = encrypt(Bytes(20, 'p'));
    // Flips the top bit of the last tag byte; the 21-byte buffer is the 20 plaintext bytes plus
    // the terminator.
    blob.back() ^= 0x80;
    std::array<uint8_t, 21> out;
    out.fill(0xEE);
    int length = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(aesGcmDecrypt(blob.data(), blob.size(), kKey, kSessionKeySize, out.data(), &length),
              AES_GCM_DECRYPT_FAILED);
    testing::internal::GetCapturedStdout();
    // No 'p' may reach the buffer, so a failed tag check must not release even partial plaintext.
    for (uint8_t byte : out) EXPECT_NE(byte, 'p');
}

TEST(AesGcm, OtherKeyFails) {
    uint8_t otherKey[kSessionKeySize];
    std::memcpy(otherKey, kKey, sizeof otherKey);
    // The keys differ in a single bit of the last byte.
    otherKey[15] ^= 0x01;
    EXPECT_EQ(decrypt(encrypt({1, 2, 3}), otherKey).rc, AES_GCM_DECRYPT_FAILED);
}

TEST(AesGcm, KeyOfNoAesSizeIsRefused) {
    Bytes blob(40);
    int length = -1;
    testing::internal::CaptureStdout();
    // A 15-byte key is no AES key size; encrypting reads 12 bytes at the start of the buffer and
    // is refused before any output length is written.
    EXPECT_EQ(aesGcmEncrypt(blob.data(), 12, kKey, 15, blob.data() + 12, &length), AES_GCM_ENCRYPT_SET_KEY);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "aesGcmEncrypt error no:-6112\n");
    EXPECT_EQ(length, -1) << "output length untouched";

    // The blob is made with the proper key and only the decrypt side is given the 15-byte length,
    // so the decrypt key setup is what fails.
    Decrypted result = decrypt(encrypt({1, 2, 3}), kKey, 15);
    EXPECT_EQ(result.rc, AES_GCM_DECRYPT_SET_KEY);
    EXPECT_EQ(result.console, "aesGcmDecrypt error no:-6116\n");
}

TEST(AesGcm, ShortBlobsAreEmptyPlaintexts) {
    for (std::size_t length : {0, 1, 27, 28}) {
        // Every blob of 28 bytes or fewer, overhead size included, comes back as an empty
        // plaintext with rc 0 and no console output.
        Decrypted result = decrypt(Bytes(length, 0xC3));  // not checked at all
        EXPECT_EQ(result.rc, 0) << length;
        EXPECT_EQ(result.plain, Bytes()) << length;
        EXPECT_EQ(result.console, "") << length;
    }
}

TEST(AesGcm, TwentyNineByteBlobCarriesOneByte) {
    Bytes blob = encrypt({0x42});
    // 12-byte nonce, one ciphertext byte and a 16-byte tag.
    ASSERT_EQ(blob.size(), 29u);
    EXPECT_EQ(decrypt(blob).plain, Bytes({0x42}));
}

// ---------------------------------------------------------------- HMAC-MD5

TEST(HmacMd5, KnownAnswers) {
    // Each case pairs an HMAC key and message with the 16-byte digest it must produce.
    const struct {
        Bytes key;
        std::string message;
        Bytes digest;
    } cases[] = {
        {Bytes(16, 0x0B), "Hi There",
         {0x92, 0x94, 0x72, 0x7A, 0x36, 0x38, 0xBB, 0x1C, 0x13, 0xF4, 0x8E, 0xF8, 0x15, 0x8B, 0xFC, 0x9D}},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         {0x75, 0x0C, 0x78, 0x3E, 0x6A, 0xB0, 0xB5, 0x03, 0xEA, 0xA8, 0x6E, 0x31, 0x0A, 0x5D, 0xB7, 0x38}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        int length = 0;
        EXPECT_EQ(hmacMD5(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(), c.key.data(),
                          c.key.size(), out, &length),
                  0);
        EXPECT_EQ(Bytes(out, out + length), c.digest) << c.message;
    }
}

// ---------------------------------------------------------------- key agreement

struct KeysDeleter {
    // Releases what the keys hold through freeSessionKeys, then frees the struct allocated by
    // freshKeys.
    void operator()(UmpSessionKeys* keys) const {
        freeSessionKeys(keys);
        delete keys;
    }
};
using KeysPtr = std::unique_ptr<UmpSessionKeys, KeysDeleter>;

// Value-initialised, so the salt table is all zero and sessionKeyLen starts at 0.
KeysPtr freshKeys() { return KeysPtr(new UmpSessionKeys{}); }

KeysPtr keysWithPair() {
    KeysPtr keys = freshKeys();
    // initX509 returns the DER length of the new public key, 91 bytes here.
    EXPECT_EQ(initX509(keys.get()), 91);
    return keys;
}

// Session key that `keys` must hold: HMAC-MD5 over the ECDH secret, keyed by
// 16 bytes of the salt table from the index in the secret's first byte.
Bytes expectedSessionKey(UmpSessionKeys* keys, uint8_t* firstSecretByte = nullptr) {
    uint8_t secret[kEccSharedSecretSize];
    // The ECDH secret between our own key and the remote key set by deriveSessionKey is 32 bytes
    // long.
    EXPECT_EQ(getEccSharedKey(secret, &keys->ownKey, &keys->remoteKey), 32);
    uint8_t hmacKey[kSessionKeySize];
    // The index wraps modulo 256; for secret[0] = 250 the key reads table entries 250 to 255 and
    // then 0 to 9.
    for (std::size_t i = 0; i < kSessionKeySize; ++i) hmacKey[i] = keys->saltTable[(secret[0] + i) % 256];
    uint8_t digest[16];
    int length = 0;
    EXPECT_EQ(hmacMD5(secret, sizeof secret, hmacKey, sizeof hmacKey, digest, &length), 0);
    if (firstSecretByte != nullptr) *firstSecretByte = secret[0];
    return Bytes(digest, digest + length);
}

Bytes sessionKeyOf(const UmpSessionKeys& keys) {
    // Copies only the sessionKeyLen bytes that are set, so an empty vector means no key was
    // derived.
    return Bytes(keys.sessionKey, keys.sessionKey + keys.sessionKeyLen);
}

TEST(KeyAgreement, PublicKeyIsP256SubjectPublicKeyInfo) {
    KeysPtr keys = keysWithPair();
    EXPECT_EQ(keys->publicKeyDerLen, 91);
    const Bytes prefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                          0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    EXPECT_EQ(Bytes(keys->publicKeyDer, keys->publicKeyDer + prefix.size()), prefix);
    EXPECT_EQ(keys->sessionKeyLen, 0);
}

TEST(KeyAgreement, BothSidesDeriveTheSameSessionKey) {
    KeysPtr engine = keysWithPair();
    KeysPtr device = keysWithPair();
    testing::internal::CaptureStdout();
    // Each side derives from the other's public key; no console output is allowed on success.
    EXPECT_EQ(deriveSessionKey(engine.get(), device->publicKeyDer, device->publicKeyDerLen), 0);
    EXPECT_EQ(deriveSessionKey(device.get(), engine->publicKeyDer, engine->publicKeyDerLen), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(engine->sessionKeyLen, 16);
    EXPECT_EQ(sessionKeyOf(*engine), sessionKeyOf(*device));
    // With the all-zero salt table the HMAC key is 16 zero bytes.
    EXPECT_EQ(sessionKeyOf(*engine), expectedSessionKey(engine.get()));
}

TEST(KeyAgreement, HmacKeyWrapsRoundTheSaltTable) {
    // Fresh pairs until the secret's first byte puts the key across the end
    // of the table (15 in 256 secrets).
    bool wrapped = false;
    for (int attempt = 0; attempt < 1000 && !wrapped; ++attempt) {
        KeysPtr engine = keysWithPair();
        KeysPtr device = keysWithPair();
        for (std::size_t i = 0; i < sizeof engine->saltTable; ++i) {
            // Gives each table slot a different value so a wrong or unwrapped index changes the
            // HMAC key.
            engine->saltTable[i] = static_cast<uint8_t>(255 - i);
        }
        ASSERT_EQ(deriveSessionKey(engine.get(), device->publicKeyDer, device->publicKeyDerLen), 0);
        uint8_t first = 0;
        ASSERT_EQ(sessionKeyOf(*engine), expectedSessionKey(engine.get(), &first)) << "secret[0] " << int(first);
        // Wrapping needs secret[0] above 240: 241 reads entries 241 to 255 and then entry 0, while
        // 240 ends exactly at 255.
        wrapped = first > 256 - kSessionKeySize;
    }
    EXPECT_TRUE(wrapped);
}

TEST(KeyAgreement, NewHandshakeReplacesTheKeyPair) {
    KeysPtr keys = keysWithPair();
    KeysPtr device = keysWithPair();
    ASSERT_EQ(deriveSessionKey(keys.get(), device->publicKeyDer, device->publicKeyDerLen), 0);
    Bytes firstDer(keys->publicKeyDer, keys->publicKeyDer + keys->publicKeyDerLen);
    Bytes firstSession = sessionKeyOf(*keys);

    // A second initX509 on the same struct must make a new pair, and the next derivation must use
    // it.
    ASSERT_EQ(initX509(keys.get()), 91);
    EXPECT_NE(Bytes(keys->publicKeyDer, keys->publicKeyDer + 91), firstDer);
    ASSERT_EQ(deriveSessionKey(keys.get(), device->publicKeyDer, device->publicKeyDerLen), 0);
    EXPECT_NE(sessionKeyOf(*keys), firstSession);
    EXPECT_EQ(sessionKeyOf(*keys), expectedSessionKey(keys.get()));

    freeSessionKeys(keys.get());
    // Together with the deleter this calls freeSessionKeys three times on one struct, so repeated
    // calls must be harmless.
    freeSessionKeys(keys.get());  // and once more by the deleter
}

// A P-384 public key, which cannot agree with a P-256 one.
Bytes p384PublicKey() {
    WC_RNG rng;
    ecc_key key;
    Bytes der(512);
    EXPECT_EQ(wc_InitRng(&rng), 0);
    EXPECT_EQ(wc_ecc_init(&key), 0);
    // A key size of 48 bytes selects P-384 in wolfCrypt.
    EXPECT_EQ(wc_ecc_make_key(&rng, 48, &key), 0);
    // The last argument adds the algorithm and curve header, giving the same DER form the device
    // expects.
    int length = wc_EccPublicKeyToDer(&key, der.data(), static_cast<word32>(der.size()), 1);
    EXPECT_GT(length, 0);
    // A failed export leaves an empty vector instead of a negative size.
    der.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    wc_ecc_free(&key);
    wc_FreeRng(&rng);
    return der;
}

TEST(KeyAgreement, FailuresLeaveNoSessionKey) {
    KeysPtr device = keysWithPair();
    Bytes good(device->publicKeyDer, device->publicKeyDer + device->publicKeyDerLen);
    // Keeps the first 60 of the 91 DER bytes.
    Bytes truncated(good.begin(), good.begin() + 60);
    Bytes notDer(91, 0x5A);
    Bytes offCurve = good;
    // Changing the last coordinate byte moves the point off the curve, which the parser must
    // reject.
    offCurve.back() ^= 0x01;
    const struct {
        const char* name;
        Bytes der;
        bool withPair;
        const char* message;
    } cases[] = {
        {"truncated DER", truncated, true, "ERROR setRemotePublicKey: "},
        {"not DER", notDer, true, "ERROR setRemotePublicKey: "},
        {"empty", {}, true, "ERROR setRemotePublicKey: "},
        {"point off the curve", offCurve, true, "ERROR setRemotePublicKey: "},
        {"other curve", p384PublicKey(), true, "ERROR: getEccSharedKey "},
        {"no own key pair", good, false, "ERROR: getEccSharedKey "},
    };
    for (const auto& c : cases) {
        // Without its own pair the remote key still parses, so the failure comes from the
        // shared-secret step.
        KeysPtr keys = c.withPair ? keysWithPair() : freshKeys();
        testing::internal::CaptureStdout();
        int rc = deriveSessionKey(keys.get(), c.der.data(), c.der.size());
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_LT(rc, 0) << c.name;
        // Each failure prints a prefix naming the failed stage followed by the return code.
        EXPECT_EQ(console, c.message + std::to_string(rc) + "\n") << c.name;
        EXPECT_EQ(keys->sessionKeyLen, 0) << c.name;
    }
}

// ---------------------------------------------------------------- hex2bin

TEST(Hex2Bin, DecodesPairs) {
    // Odd-length input decodes the last digit alone ("abc" gives 0xAB 0x0C), capacity caps the
    // byte count, and bad digits print an error while decoding carries on with 0x00.
    const struct {
        const char* hex;
        std::size_t capacity;
        Bytes bytes;
        std::string console;
    } cases[] = {
        {"0aFF", 8, {0x0A, 0xFF}, ""},
        {"abc", 8, {0xAB, 0x0C}, ""},
        {"0aFF", 1, {0x0A}, ""},
        {"", 8, {}, ""},
        {"zz01", 8, {0x00, 0x01}, "hex conver error.\n"},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 8> out;
        out.fill(0xEE);
        int count = -1;
        testing::internal::CaptureStdout();
        hex2bin(c.hex, out.data(), c.capacity, &count);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.hex;
        ASSERT_GE(count, 0) << c.hex;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), c.bytes) << c.hex;
        // The byte at the count must keep its 0xEE fill, so hex2bin writes nothing beyond the
        // bytes it reports.
        EXPECT_EQ(out[static_cast<std::size_t>(count)], 0xEE) << c.hex << ": nothing past the count";
    }
}

}  // namespace
