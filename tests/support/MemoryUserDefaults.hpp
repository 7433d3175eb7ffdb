#pragma once

#include <mutex>

#include "shared/util/UserDefaults.hpp"
#include "platform/UserDefaultsValues.hpp"

namespace bexil {

// User defaults that live only as long as the object: for tests, and for
// callers that need a throw-away store.
class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<Bytes> data(std::string_view key) const override;
    void setData(std::string_view key, ByteView value) override;
    std::optional<std::string> string(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;
    std::optional<bool> boolean(std::string_view key) const override;
    void setBoolean(std::string_view key, bool value) override;
    std::optional<std::int64_t> integer(std::string_view key) const override;
    void setInteger(std::string_view key, std::int64_t value) override;
    void remove(std::string_view key) override;
    bool contains(std::string_view key) const override;

private:
    mutable std::mutex mutex_;
    UserDefaultsValues values_;
};

}  // namespace bexil
