#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil {

// Every entry below `root` that is not a folder, as a path relative to
// `root`, in the order met. An entry whose name `skip` accepts is left out
// with everything beneath it; links are listed and never followed; an entry
// whose kind cannot be read counts as a file; a folder that cannot be listed
// contributes nothing. Blocking.
std::vector<std::string> listFilesBelow(const std::string& root,
                                        const std::function<bool(std::string_view name)>& skip);

}  // namespace bexil
