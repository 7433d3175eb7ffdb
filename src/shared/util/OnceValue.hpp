#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace bexil {

// A value computed on first use, exactly once even when threads race for it;
// later callers wait for the first and then read it without locking.
template <class T>
class OnceValue {
public:
    template <class Make>
    const T& get(Make&& make) {
        std::call_once(flag_, [&] { value_.emplace(std::forward<Make>(make)()); });
        return *value_;
    }

private:
    std::once_flag flag_;
    std::optional<T> value_;
};

}  // namespace bexil
