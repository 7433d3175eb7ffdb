#pragma once

#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

namespace bexil {

// The daemon's answer to a phone's key exchange through the relay carries a
// signature by the machine key, whose public half the backend publishes for
// the machine: the relay holds no such key, so it cannot answer in the
// daemon's place. The signed text names both session keys, so an answer
// belongs to the one exchange it answers, and begins with a label no other
// signature by the machine key begins with.
std::string keyAnswerSignedText(std::string_view phoneKeyBase64, std::string_view daemonKeyBase64);

// DER ECDSA P-256 signature over SHA-256 of `message`, checked against a DER
// SubjectPublicKeyInfo.
bool verifyP256Signature(ByteView publicKeyDer, ByteView message, ByteView signature);

}  // namespace bexil
