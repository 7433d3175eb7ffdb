#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "shared/util/Bytes.hpp"
#include "shared/util/DateFormats.hpp"

namespace bexil::testing {
class StandinBackend;
}

namespace bexil::testing::standin {

struct LoginVerdict {
    bool accepted = false;
    std::string reason;     // why it was refused
    std::string userId;     // lower-case, once the token is known
    std::string machineId;  // lower-case, when the frame names one
};

// A Mac's auth frame: known token, the user's own machine row, the published
// machine key (the frame's key must be that key), a signature over
// machine_id:timestamp:user id that verifies against it, a fresh timestamp.
LoginVerdict checkMachineLogin(const boost::json::object& frame, const StandinBackend& backend, Timestamp now,
                               std::chrono::milliseconds tolerance);

// A phone's auth frame: known token; "machine_id", when given, one of the
// user's machines.
LoginVerdict checkClientLogin(const boost::json::object& frame, const StandinBackend& backend);

// DER ECDSA P-256/SHA-256 signature against a DER SubjectPublicKeyInfo.
bool verifyP256Signature(ByteView publicKeyDer, ByteView message, ByteView signature);

// The published key in either text form the backend may hold: "\x…" hex or base64.
std::optional<Bytes> decodePublishedKey(std::string_view text);

}  // namespace bexil::testing::standin
