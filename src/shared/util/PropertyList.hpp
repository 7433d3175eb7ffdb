#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bexil {

// The top-level dictionary of an XML property list, as far as text goes:
// each key maps to its <string> text, or to nothing when the entry holds
// another type (number, date, data, boolean, array, dictionary).
struct PropertyListDictionary {
    std::map<std::string, std::optional<std::string>, std::less<>> entries;

    // The text under `key`; nothing when the key is absent or is not text.
    std::optional<std::string_view> text(std::string_view key) const;
    bool contains(std::string_view key) const { return entries.find(key) != entries.end(); }
};

// Reads an XML property list whose root value is a <dict>. Nothing when the
// text is not well-formed or its root is something else.
std::optional<PropertyListDictionary> parsePropertyList(std::string_view xml);

}  // namespace bexil
