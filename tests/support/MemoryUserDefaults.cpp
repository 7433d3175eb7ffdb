#include "support/MemoryUserDefaults.hpp"

namespace bexil {

std::optional<Bytes> MemoryUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<Bytes>(key);
}
void MemoryUserDefaults::setData(std::string_view key, ByteView value) {
    std::lock_guard lock(mutex_);
    values_.set(key, Bytes(value.begin(), value.end()));
}
std::optional<std::string> MemoryUserDefaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<std::string>(key);
}
void MemoryUserDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    values_.set(key, std::string(value));
}
std::optional<bool> MemoryUserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<bool>(key);
}
void MemoryUserDefaults::setBoolean(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    values_.set(key, UserDefaultsValues::Value(std::in_place_type<bool>, value));
}
std::optional<std::int64_t> MemoryUserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<std::int64_t>(key);
}
void MemoryUserDefaults::setInteger(std::string_view key, std::int64_t value) {
    std::lock_guard lock(mutex_);
    values_.set(key, UserDefaultsValues::Value(std::in_place_type<std::int64_t>, value));
}
void MemoryUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    values_.remove(key);
}
bool MemoryUserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

}  // namespace bexil
