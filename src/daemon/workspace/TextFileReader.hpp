#pragma once

#include <cstddef>
#include <string>

namespace bexil::workspace {

// The head of a UTF-8 text file, read with bounded memory. Blocking: run it
// off the main actor.
struct TextFileHead {
    enum class Status {
        text,      // `text` holds the head
        notFound,  // nothing at the path
        notText,   // not a regular file, unreadable, or not UTF-8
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
};

}  // namespace bexil::workspace
