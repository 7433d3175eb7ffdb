#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

namespace bexil {

// The user's settings: a small key-value store that survives restarts.
// Each key holds one value of one kind (bytes, text, boolean or integer); a
// read of another kind than the stored one gives nothing, as does a missing
// key. Safe to use from any thread.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<Bytes> data(std::string_view key) const = 0;
    virtual void setData(std::string_view key, ByteView value) = 0;

    virtual std::optional<std::string> string(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;

    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;

    virtual std::optional<std::int64_t> integer(std::string_view key) const = 0;
    virtual void setInteger(std::string_view key, std::int64_t value) = 0;

    virtual void remove(std::string_view key) = 0;
    // True when the key holds a value of any kind.
    virtual bool contains(std::string_view key) const = 0;
};

}  // namespace bexil
