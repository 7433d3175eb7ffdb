#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "platform/Keychain.hpp"
#include "shared/util/Bytes.hpp"

using EVP_PKEY = struct evp_pkey_st;

namespace bexil {

// Owns the machine's long-lived P-256 signing key. This platform has no
// secure enclave, so the key is a software key kept in the keychain and
// restored at every construction, which keeps the published public key
// valid across launches.
class MachineKeyStore {
public:
    static constexpr std::string_view kService = "com.bexil.macos.machine-key";
    static constexpr std::string_view kEnclaveAccount = "p256-se-v1";
    static constexpr std::string_view kSoftwareAccount = "p256-sw-v1";

    class Error : public std::runtime_error {
    public:
        enum class Kind { keychainStoreFailed, accessControlFailed, secureEnclaveUnavailable };
        static Error keychainStoreFailed(int status);
        static Error accessControlFailed();
        static Error secureEnclaveUnavailable();
        Kind kind() const noexcept { return kind_; }

    private:
        Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // Loads the stored key or makes and stores a new one; throws Error when
    // a new key cannot be stored.
    MachineKeyStore(Keychain& keychain, boost::asio::any_io_executor executor);
    ~MachineKeyStore();
    MachineKeyStore(const MachineKeyStore&) = delete;
    MachineKeyStore& operator=(const MachineKeyStore&) = delete;

    // DER SubjectPublicKeyInfo of the public half (91 bytes).
    const Bytes& publicKeyDER() const noexcept { return publicKeyDER_; }
    // "software-keychain" here; "secure-enclave" is reserved for hardware keys.
    const std::string& backend() const noexcept { return backend_; }

    // DER ECDSA P-256 signature over SHA-256 of `message`, made on the
    // store's strand one at a time. Throws std::runtime_error on failure.
    boost::asio::awaitable<Bytes> sign(Bytes message);

    static std::optional<Bytes> readKey(Keychain& keychain, std::string_view account);
    static void storeKey(Keychain& keychain, ByteView data, std::string_view account);
    static void deleteKey(Keychain& keychain, std::string_view account);

    // Deletes both stored keys, then makes a store with a new key.
    static std::unique_ptr<MachineKeyStore> rotate(Keychain& keychain, boost::asio::any_io_executor executor);

private:
    Bytes signNow(ByteView message) const;
    boost::asio::awaitable<Bytes> signOnStrand(Bytes message);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    EVP_PKEY* key_ = nullptr;
    Bytes publicKeyDER_;
    std::string backend_;
};

}  // namespace bexil
