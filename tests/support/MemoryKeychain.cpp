#include "support/MemoryKeychain.hpp"

namespace bexil {

std::optional<Bytes> MemoryKeychain::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemoryKeychain::store(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    if (failWrites_) throw KeychainError("The keychain item could not be written.");
    items_[{std::string(service), std::string(account)}] = Bytes(data.begin(), data.end());
}

bool MemoryKeychain::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failWrites_) throw KeychainError("The keychain item could not be removed.");
    return items_.erase({std::string(service), std::string(account)}) > 0;
}

void MemoryKeychain::setFailWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
}

std::size_t MemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace bexil
