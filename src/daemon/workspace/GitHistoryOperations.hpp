#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/GitCommandRunner.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// Save points, diffs and history of a workspace. Each operation runs its
// git calls one after another in `folder` (already passed by the path
// guard) and builds the one reply to `request`, sized to fit a packet.
class GitHistoryOperations {
public:
    static constexpr std::size_t kDiffCharacters = 50'000;
    static constexpr std::size_t kFileDiffCharacters = 100'000;
    static constexpr long long kHistoryLimit = 500;
    // The columns of a commit's subject in the history.
    static constexpr int kSubjectColumns = 1000;

    // `blocking` serves the file reads of the whole-file view.
    GitHistoryOperations(GitCommandRunner& git, Clock& clock, boost::asio::any_io_executor blocking);

    boost::asio::awaitable<WSPacket> checkpoint(std::string folder, WSPacket request);
    boost::asio::awaitable<WSPacket> diff(std::string folder, WSPacket request);
    boost::asio::awaitable<WSPacket> rollback(std::string folder, WSPacket request);
    boost::asio::awaitable<WSPacket> history(std::string folder, WSPacket request);
    // The caller has checked that `request` carries "file".
    boost::asio::awaitable<WSPacket> fileDiff(std::string folder, WSPacket request);

    static bool isValidRollbackTarget(std::string_view target);
    // The "limit" of a history request: a decimal within 64 bits, else 20.
    static long long historyLimit(std::optional<std::string_view> text);
    // The commit entries of `log` output (fields split at U+001F) as a
    // compact JSON array of at most `maxEncodedBytes` once encoded as a
    // packet value; `cut` tells whether entries were left out.
    static std::string commitsJson(std::string_view logOutput, std::size_t maxEncodedBytes, bool& cut);
    // The whole file as one added hunk: the header with `lineCount`, then the
    // lines of `text` each preceded by "+".
    static std::string wholeFileHunkBody(std::string_view text);

private:
    GitCommandRunner& git_;
    Clock& clock_;
    boost::asio::any_io_executor blocking_;
};

}  // namespace bexil::workspace
