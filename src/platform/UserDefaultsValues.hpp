#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/util/Bytes.hpp"

namespace bexil {

// The values of a user-defaults store, by key, with their kinds kept apart.
// Shared by the in-memory and the file-backed store.
class UserDefaultsValues {
public:
    using Value = std::variant<Bytes, std::string, bool, std::int64_t>;
    using Map = std::map<std::string, Value, std::less<>>;

    template <class T>
    std::optional<T> get(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        if (auto* v = std::get_if<T>(&it->second)) return *v;
        return std::nullopt;
    }

    // True when the stored value changed.
    bool set(std::string_view key, Value value);
    bool remove(std::string_view key);
    bool contains(std::string_view key) const { return values_.find(key) != values_.end(); }

    const Map& all() const noexcept { return values_; }
    void replaceAll(Map values) { values_ = std::move(values); }

private:
    Map values_;
};

}  // namespace bexil
