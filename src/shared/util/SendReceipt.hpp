#pragma once

#include <memory>

namespace bexil {

// Travels with an outgoing message and is released once the message has
// been written to its socket or dropped, on whatever thread that happens.
// A sender that must not outrun its reader counts what it still holds.
using SendReceipt = std::shared_ptr<void>;

}  // namespace bexil
