#include "daemon/workspace/TextFileReader.hpp"

#include <algorithm>
#include <functional>

#include "daemon/workspace/ReplyText.hpp"
#include "platform/RegularFileReader.hpp"

namespace bexil::workspace {

namespace {

using Sink = std::function<bool(std::string_view chunk)>;

TextFileHead readWith(const std::function<RegularFileRead(const Sink& sink)>& readFile, std::size_t maxBytes,
                      bool scanWhole) {
    TextFileHead head;
    Utf8StreamCheck check;
    std::size_t seen = 0;
    bool more = false;
    auto status = readFile([&](std::string_view chunk) {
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
    case RegularFileRead::notBeneath: head.status = TextFileHead::Status::linked; return head;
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

}  // namespace

TextFileHead TextFileReader::read(const std::string& path, std::size_t maxBytes, bool scanWhole) {
    return readWith([&](const Sink& sink) { return readRegularFile(path, sink); }, maxBytes, scanWhole);
}

TextFileHead TextFileReader::readBeneath(const std::string& folder, const std::string& path, std::size_t maxBytes,
                                         bool scanWhole) {
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    std::string relative = path == folder ? std::string(".") : std::string();
    if (relative.empty() && path.compare(0, base.size(), base) != 0) {
        TextFileHead outside;
        outside.status = TextFileHead::Status::linked;
        return outside;
    }
    if (relative.empty()) relative = path.substr(base.size());
    return readWith([&](const Sink& sink) { return readRegularFileBeneath(folder, relative, sink); }, maxBytes,
                    scanWhole);
}

}  // namespace bexil::workspace
