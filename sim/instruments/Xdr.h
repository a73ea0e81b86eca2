#pragma once
// XDR (RFC 4506) for the ONC RPC messages the simulated instruments serve:
// big-endian 32-bit units, opaque data and strings padded to four bytes.
// The reader never goes past its bytes: a short or oversized item sets
// ok() to false and every later read yields zero or nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class XdrReader {
public:
    explicit XdrReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }

    uint32_t u32() {
        if (!take(4)) return 0;
        const uint8_t* p = bytes_.data() + pos_ - 4;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }

    // Only 0 and 1 are booleans; anything else spoils the reader.
    bool boolean() {
        uint32_t v = u32();
        if (v > 1) ok_ = false;
        return ok_ && v == 1;
    }

    // Variable-length opaque data of at most maxLength bytes.
    std::optional<std::span<const uint8_t>> opaque(std::size_t maxLength) {
        uint32_t length = u32();
        if (!ok_ || length > maxLength || length > remaining()) {
            ok_ = false;
            return std::nullopt;
        }
        std::span<const uint8_t> data = bytes_.subspan(pos_, length);
        std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
        if (!take(padded)) return std::nullopt;
        return data;
    }

    std::optional<std::string> string(std::size_t maxLength) {
        auto data = opaque(maxLength);
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
    }

private:
    bool take(std::size_t n) {
        if (!ok_ || n > bytes_.size() - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }

    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class XdrWriter {
public:
    XdrWriter& u32(uint32_t v) {
        bytes_.push_back(static_cast<uint8_t>(v >> 24));
        bytes_.push_back(static_cast<uint8_t>(v >> 16));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
        bytes_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    XdrWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    XdrWriter& boolean(bool v) { return u32(v ? 1 : 0); }

    XdrWriter& opaque(std::span<const uint8_t> data) {
        u32(static_cast<uint32_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0);
        return *this;
    }
    XdrWriter& string(std::string_view text) {
        return opaque(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    XdrWriter& raw(std::span<const uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};
