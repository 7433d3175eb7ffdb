#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bexil::workspace {

// The head of a UTF-8 text file, read with bounded memory. Blocking: run it
// off the main actor.
struct TextFileHead {
    enum class Status {
        text,      // `text` holds the head
        notFound,  // nothing at the path
        notText,   // not a regular file, unreadable, or not UTF-8
        linked,    // a link, or a way out of the folder, met on the way
    };
    Status status = Status::notFound;
    std::string text;          // at most `maxBytes`, ending on a character boundary
    bool complete = false;     // `text` is the whole file
    std::size_t newlines = 0;  // "\n" in the whole file (when the whole file was scanned)
};

struct TextFileReader {
    // Reads at most `maxBytes` (and a few more to learn whether the file goes
    // on); with `scanWhole` the rest is streamed too, to check it is UTF-8 and
    // count its lines, without keeping it.
    static TextFileHead read(const std::string& path, std::size_t maxBytes, bool scanWhole);
    // The same for `path`, a link-free path checked to lie beneath `folder`
    // (both with their links resolved): opened beneath the folder without
    // following any link, so one swapped in since the check is refused.
    static TextFileHead readBeneath(const std::string& folder, const std::string& path, std::size_t maxBytes,
                                    bool scanWhole);
};

}  // namespace bexil::workspace
