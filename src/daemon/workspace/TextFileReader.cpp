#include "daemon/workspace/TextFileReader.hpp"

#include <algorithm>

#include "daemon/workspace/ReplyText.hpp"
#include "platform/RegularFileReader.hpp"

namespace bexil::workspace {

TextFileHead TextFileReader::read(const std::string& path, std::size_t maxBytes, bool scanWhole) {
    TextFileHead head;
    Utf8StreamCheck check;
    std::size_t seen = 0;
    bool more = false;
    auto status = readRegularFile(path, [&](std::string_view chunk) {
        if (head.text.size() < maxBytes) {
            std::size_t take = std::min(chunk.size(), maxBytes - head.text.size());
            head.text.append(chunk.substr(0, take));
        }
        seen += chunk.size();
        if (scanWhole) {
            check.feed(chunk);
            head.newlines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
            return check.validSoFar();
        }
        if (seen > maxBytes) {
            more = true;
            return false;
        }
        return true;
    });
    switch (status) {
    case RegularFileRead::notFound: head.status = TextFileHead::Status::notFound; return head;
    case RegularFileRead::notRegular:
    case RegularFileRead::unreadable: head.status = TextFileHead::Status::notText; return head;
    case RegularFileRead::done: break;
    }
    if (scanWhole) {
        more = seen > head.text.size();
        if (!check.validAtEnd()) {
            head.status = TextFileHead::Status::notText;
            head.text.clear();
            return head;
        }
    }
    if (more) head.text.resize(completeUtf8Prefix(head.text));
    if (!scanWhole) {
        Utf8StreamCheck prefix;
        prefix.feed(head.text);
        if (!(more ? prefix.validSoFar() : prefix.validAtEnd())) {
            head.status = TextFileHead::Status::notText;
            head.text.clear();
            return head;
        }
    }
    head.complete = !more;
    head.status = TextFileHead::Status::text;
    return head;
}

}  // namespace bexil::workspace
