#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "shared/util/Bytes.hpp"

namespace bexil {

class KeychainError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Generic-password items: (service, account) -> data. The only place where
// secrets are stored.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's data, or nothing when there is no such item.
    virtual std::optional<Bytes> read(std::string_view service, std::string_view account) = 0;
    // Adds or replaces the item; KeychainError when it cannot be written.
    virtual void store(std::string_view service, std::string_view account, ByteView data) = 0;
    // True when an item was removed.
    virtual bool remove(std::string_view service, std::string_view account) = 0;

    // What a write of the item that never finished left behind (the process
    // died after the data was written, before it took the item's place),
    // newest first. Whether one is whole, only its reader can tell. A store
    // without such leftovers has none.
    virtual std::vector<Bytes> leftovers(std::string_view /*service*/, std::string_view /*account*/) { return {}; }
    virtual void discardLeftovers(std::string_view /*service*/, std::string_view /*account*/) {}
};

}  // namespace bexil
