#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/BrowserControl.hpp"

namespace bexil::stream {

// One tab line as "index||title||url" to "index||title||url||favicon": the
// URL trimmed, the favicon link of its host (empty without a host). None
// for a line of fewer than three fields; fields after the third are cut.
std::optional<std::string> parseBrowserTabLine(std::string_view line);

// The tab lines of a "browser:tab_list_result", one per tab, 1-based.
std::string browserTabLines(const std::vector<BrowserControl::Tab>& tabs);

// A tab index from the phone: an optional sign and decimal digits only,
// within 64 bits; none for anything else.
std::optional<std::int64_t> parseTabIndex(std::string_view text);

}  // namespace bexil::stream
