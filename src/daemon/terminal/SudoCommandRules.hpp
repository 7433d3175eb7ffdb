#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::terminal {

// What may run under remote sudo, grouped as the user sees it.
enum class SudoCategory { packageManagers, filePermissions, processControl, devTools };

const std::vector<SudoCategory>& allSudoCategories();
std::string_view sudoCategoryName(SudoCategory category);
std::optional<SudoCategory> sudoCategoryNamed(std::string_view name);
const std::vector<std::string>& allowedPrefixes(SudoCategory category);

// The command's words without a leading "sudo" and the sudo options that
// only change how sudo itself runs.
std::vector<std::string> normalizeCommandWords(std::string_view command);

// A command of the allow-list with nothing after its prefix that could chain,
// substitute or redirect.
bool isCommandAllowed(std::string_view command, const std::vector<SudoCategory>& categories = allSudoCategories());

// The first executable file named `name` in the usual tool folders, else the
// name itself; an absolute name is used as it is.
std::string resolveExecutable(const std::string& name, const std::vector<std::string>& searchFolders = {});

}  // namespace bexil::terminal
