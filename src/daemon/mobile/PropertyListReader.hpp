#pragma once

#include <optional>
#include <string_view>

#include "shared/util/PropertyList.hpp"

namespace bexil::mobile {

// Reads a property list in either form a built app carries: binary
// ("bplist00") or XML. Its root must be a dictionary; text entries keep
// their text, every other entry is present without one.
std::optional<PropertyListDictionary> readPropertyList(std::string_view bytes);

// The binary form alone; nothing for anything malformed or out of bounds.
std::optional<PropertyListDictionary> readBinaryPropertyList(std::string_view bytes);

}  // namespace bexil::mobile
