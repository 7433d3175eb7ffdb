// A keychain in memory, for the targets whose readers keep a session.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Keychain.hpp"

namespace bexil::fuzz {

// Entries sit in one map under the service, a slash and the account, so service "a" with account
// "b" is kept as "a/b". The three methods must build that key alike, or a stored entry could be
// neither read nor removed.
class MapKeychain final : public Keychain {
public:
    std::optional<Bytes> read(std::string_view service, std::string_view account) override {
        auto it = items_.find(std::string(service) + "/" + std::string(account));
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    // Storing again under the same pair replaces the earlier bytes.
    void store(std::string_view service, std::string_view account, ByteView data) override {
        items_[std::string(service) + "/" + std::string(account)] = Bytes(data.begin(), data.end());
    }
    bool remove(std::string_view service, std::string_view account) override {
        return items_.erase(std::string(service) + "/" + std::string(account)) > 0;
    }

private:
    std::map<std::string, Bytes> items_;
};

}  // namespace bexil::fuzz
