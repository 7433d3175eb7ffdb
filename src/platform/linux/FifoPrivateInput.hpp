#pragma once

#include <string>

#include "platform/PrivateInput.hpp"

namespace bexil {

// Each channel is a named pipe in a fresh 0700 folder. The bytes are written
// only once the command has opened the pipe for reading, and the folder is
// removed as soon as they are delivered, so nobody else can open it.
class FifoPrivateInputFactory final : public PrivateInputFactory {
public:
    // `baseDirectory` empty: $TMPDIR, else /tmp.
    explicit FifoPrivateInputFactory(std::string baseDirectory = {});

    std::shared_ptr<PrivateInput> make(std::string bytes, boost::asio::any_io_executor executor) override;

private:
    std::string baseDirectory_;
};

}  // namespace bexil
