#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Keychain.hpp"

namespace bexil {

// Keychain items held in memory, for tests of every subsystem. Writes can be
// made to fail so callers' handling of a keychain that refuses can be seen.
class MemoryKeychain final : public Keychain {
public:
    std::optional<Bytes> read(std::string_view service, std::string_view account) override;
    void store(std::string_view service, std::string_view account, ByteView data) override;
    bool remove(std::string_view service, std::string_view account) override;

    // While set, store() and remove() throw KeychainError and change nothing.
    void setFailWrites(bool fail);
    std::size_t itemCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Bytes> items_;
    bool failWrites_ = false;
};

}  // namespace bexil
