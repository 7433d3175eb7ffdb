#include "shared/util/Sha256.hpp"

#include <openssl/sha.h>

namespace bexil {

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

}  // namespace bexil
