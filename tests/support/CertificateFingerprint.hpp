#pragma once

#include <cstdio>
#include <string>

#include <openssl/sha.h>

#include "shared/util/Bytes.hpp"

namespace bexil::testing {

// What a phone pins: SHA-256 of the certificate's DER as lower-case hex
// pairs joined by ":", worked out here apart from the server's own code.
inline std::string fingerprintOf(const Bytes& der) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    std::string text;
    for (unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        if (!text.empty()) text += ':';
        text += pair;
    }
    return text;
}

}  // namespace bexil::testing
