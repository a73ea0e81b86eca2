#pragma once
// File name kept: see docs/naming.md.
// Per-device key material: a P-256 key pair made fresh for every handshake,
// the ECDH session key derived with HMAC-MD5, and AES-128-GCM blobs
// (12-byte nonce, ciphertext, 16-byte tag).

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kGcmOverhead = kGcmNonceSize + kGcmTagSize;  // 28
inline constexpr std::size_t kSessionKeySize = 16;
inline constexpr std::size_t kEccSharedSecretSize = 32;

enum AesGcmError : int32_t {
    AES_GCM_ENCRYPT_INIT = -6110,
    AES_GCM_DECRYPT_INIT = -6111,
    AES_GCM_ENCRYPT_SET_KEY = -6112,
    AES_GCM_ENCRYPT_FAILED = -6113,
    AES_GCM_DECRYPT_SET_KEY = -6116,
    AES_GCM_DECRYPT_FAILED = -6117,
};

// The key objects live inside the record (no allocation); the flags tell
// which of them hold library state that must be freed.
struct UmpSessionKeys {
    uint8_t publicKeyDer[4096];
    int32_t publicKeyDerLen;  // DER length, or the negative code of makeEccX509Cert
    ecc_key ownKey;
    ecc_key remoteKey;
    bool ownKeyLive;
    bool remoteKeyLive;
    uint8_t sessionKey[128];
    int32_t sessionKeyLen;  // 0 without a session key, 16 after the handshake
    uint8_t saltTable[256];
};

// Frees what the key objects hold (safe on a zeroed or already freed record).
void freeSessionKeys(UmpSessionKeys* keys);

// Replaces both key objects and makes a new key pair; returns the DER length
// of the public key, or a negative code.
int initX509(UmpSessionKeys* keys);
// -1 random generator, -2 key object, -3 key generation, -4 DER export.
int makeEccX509Cert(UmpSessionKeys* keys, ecc_key* ownKey);
int setRemotePublicKey(const uint8_t* der, std::size_t length, ecc_key* remoteKey);
// ECDH shared secret into `out` (kEccSharedSecretSize bytes); its length or a
// negative value.
int getEccSharedKey(uint8_t* out, ecc_key* ownKey, ecc_key* remoteKey);
// From the device's DER public key: remote key, shared secret and the
// HMAC-MD5 session key (sessionKeyLen becomes 16). 0 on success, else the
// failing step's code after printing its message.
int deriveSessionKey(UmpSessionKeys* keys, const uint8_t* remoteDer, std::size_t remoteDerLength);

int hmacMD5(const uint8_t* message, std::size_t length, const uint8_t* key, std::size_t keyLength, uint8_t* out,
            int* outLength);

// `out` must hold length + kGcmOverhead bytes.
int aesGcmEncrypt(const uint8_t* plain, std::size_t length, const uint8_t* key, std::size_t keyLength, uint8_t* out,
                  int* outLength);
// `out` must hold length - kGcmOverhead + 1 bytes (a NUL follows the
// plaintext). A blob of kGcmOverhead bytes or fewer is an empty plaintext.
int aesGcmDecrypt(const uint8_t* blob, std::size_t length, const uint8_t* key, std::size_t keyLength, uint8_t* out,
                  int* outLength);

// Decodes pairs of hex digits into at most `capacity` bytes.
void hex2bin(const char* hex, uint8_t* out, std::size_t capacity, int* count);
