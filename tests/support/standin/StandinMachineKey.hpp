#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "shared/util/Bytes.hpp"

namespace bexil::testing {

// A P-256 signing key made on the spot, standing in for a Mac's machine key:
// it signs auth frames the way the relay client does.
class StandinMachineKey {
public:
    StandinMachineKey();
    ~StandinMachineKey();
    StandinMachineKey(const StandinMachineKey&) = delete;
    StandinMachineKey& operator=(const StandinMachineKey&) = delete;

    // DER SubjectPublicKeyInfo.
    const Bytes& publicKeyDer() const noexcept { return publicKeyDer_; }
    // The "\x…" lower-case hex text under which the backend stores the key.
    std::string publicKeyHexText() const;

    // DER ECDSA P-256/SHA-256 signature over the bytes.
    Bytes sign(ByteView message) const;

    // The Mac's first frame: "action", "token", "role" "machine", "machine_id",
    // "timestamp", "signature" over machine_id:timestamp:userId and
    // "machinePublicKey". The ids are used exactly as given.
    boost::json::object authFrame(std::string_view token, std::string_view machineId, std::string_view userId,
                                  std::int64_t timestampMs) const;

    static std::int64_t nowMs();

private:
    struct Key;
    std::unique_ptr<Key> key_;
    Bytes publicKeyDer_;
};

}  // namespace bexil::testing
