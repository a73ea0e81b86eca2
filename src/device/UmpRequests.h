#pragma once
// The requests runners send to a device. Each builds one frame, sends it at
// once and returns; the answer comes back later as a device event.

#include <cstddef>
#include <cstdint>

struct UmpClient;

inline constexpr std::size_t kFabOperTextMax = 1005;
inline constexpr std::size_t kTestOperTextMax = 1006;
inline constexpr std::size_t kFacSipDataMax = 2029;
inline constexpr std::size_t kWriteFile3ChunkMax = 2038;
inline constexpr std::size_t kReadFile3LengthMax = 1014;

// Text requests longer than their frame allows are refused (nothing sent);
// each returns whether a frame was sent.
bool requestClientFabOper(UmpClient* client, const char* text);
bool requestClientTestOper(UmpClient* client, const char* text);
bool requestClientFacSipTest(UmpClient* client, uint8_t subType, const uint8_t* data, std::size_t length);
bool requestClientLoadFile(UmpClient* client, const char* name);
bool requestClientWriteFile3(UmpClient* client, uint8_t fileType, const uint8_t* data, int length, int offset,
                             int total);
bool requestClientReadFile3(UmpClient* client, uint8_t fileType, int offset, int length);
bool requestClientGetProp(UmpClient* client, uint8_t tag);
bool requestGetProp(UmpClient* client, uint8_t page, uint8_t tag);
bool requestSetProp(UmpClient* client, uint8_t page, uint8_t tag, uint32_t value, int width);
bool requestClientReboot(UmpClient* client);
bool requestClientUpgrade(UmpClient* client, uint8_t upgradeType, const char* md5, const char* url);
