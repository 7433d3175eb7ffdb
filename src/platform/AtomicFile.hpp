#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/util/Bytes.hpp"

namespace bexil {

// The one way the program writes a file it keeps (keychain items, settings,
// the TLS identity): a temporary file ".tmp-<name>.<random>" beside it, made
// with `mode`, written, synced, renamed over the file, and the folder synced.
// A crash or a power cut leaves the old file or the new one, never a torn or
// empty one. Nothing on success; else what failed, with the system's reason.
// The folder must exist; a link at `file` is replaced, never followed.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, ByteView data, unsigned mode);

// The prefix of the temporary files writeFileAtomically leaves behind when
// the process dies between writing and renaming.
std::string atomicTemporaryPrefix(const std::filesystem::path& file);

}  // namespace bexil
