#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace bexil {

// A one-shot channel that one shell command names as its standard input
// (`< path`): it yields the bytes, then end of input. The bytes never pass
// through the shell's own input, its command text or its environment.
class PrivateInput {
public:
    virtual ~PrivateInput() = default;

    // The file-system name the command redirects its input from.
    virtual const std::string& path() const = 0;
    // Drops the bytes unread and removes the channel.
    virtual void cancel() = 0;
};

class PrivateInputFactory {
public:
    virtual ~PrivateInputFactory() = default;

    // A channel holding `bytes`, which are wiped from memory once delivered
    // or cancelled. Its waiting runs on `executor`. Throws std::system_error
    // when no channel can be made.
    virtual std::shared_ptr<PrivateInput> make(std::string bytes, boost::asio::any_io_executor executor) = 0;
};

// Overwrites every byte before the text is released.
void wipeSecret(std::string& secret) noexcept;

}  // namespace bexil
