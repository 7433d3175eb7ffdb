#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace bexil::phone {

// One message of a context-store session, as the proxy returns it.
struct UltraContextMessage {
    std::string role;
    std::string content;
    std::optional<std::int64_t> index;

    // "index" only when present.
    boost::json::object toJson() const;
    // DecodingError without a text "role" or "content", or with an "index"
    // that is neither an integer nor null.
    static UltraContextMessage fromJson(const boost::json::value& value);
};

}  // namespace bexil::phone
