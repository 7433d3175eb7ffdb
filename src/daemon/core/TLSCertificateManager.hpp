#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

struct evp_pkey_st;

namespace bexil {

// What the LAN server's TLS stack is given: the key and its certificate.
struct TLSIdentity {
    Bytes privateKeyDER;   // PKCS#1 RSAPrivateKey
    Bytes certificateDER;  // X.509
};

// This computer's own LAN TLS identity: a self-signed RSA-2048 certificate and its
// key, kept as two files that outlive the process, and RSA-PSS signatures
// with that key. The files are the identity; there is one instance per
// process, made by the composition root. Nothing here logs; failures are
// absent results, and problem() says what went wrong for the callers to
// report. Safe to use from several threads.
class TLSCertificateManager final {
public:
    static constexpr std::string_view keychainLabel = "com.bexil.macos.tls";
    static constexpr std::string_view keychainTag = "com.bexil.macos.tls.key";
    static constexpr std::string_view kPrivateKeyFileName = "private-key.dat";
    static constexpr std::string_view kCertificateFileName = "certificate.der";
    static constexpr int kValidityDays = 3650;

    // `tlsDirectory` is <application support>/Bexil/tls (see
    // defaultTlsDirectory); `computerName` is the user-visible name of the
    // computer, empty when there is none.
    TLSCertificateManager(std::filesystem::path tlsDirectory, std::string computerName);
    ~TLSCertificateManager();
    TLSCertificateManager(const TLSCertificateManager&) = delete;
    TLSCertificateManager& operator=(const TLSCertificateManager&) = delete;

    // <applicationSupport>/Bexil/tls.
    static std::filesystem::path defaultTlsDirectory(const std::filesystem::path& applicationSupport);

    const std::filesystem::path& tlsDirectory() const noexcept { return tlsDirectory_; }
    // The name that goes into the certificate: "/" and "\" become "-",
    // "bexil-mac" when the computer has no name.
    const std::string& hostName() const noexcept { return hostName_; }

    // Makes key and certificate unless both files exist and serve; files
    // that are empty, damaged or do not belong together are made anew.
    void ensureCertificate();
    // Makes a new key and certificate and writes both files.
    void generateCertificate();
    // Key and certificate from the two files (made first when missing);
    // absent when they cannot be read or do not belong together.
    std::optional<TLSIdentity> loadIdentity();
    // RSASSA-PSS, SHA-256 for digest and MGF1, 32-byte salt: 256 bytes.
    std::optional<Bytes> sign(ByteView data);
    // The certificate's DER bytes: those made in this run, else the file's.
    std::optional<Bytes> certificateDER();
    // What keeps the identity from being the lasting one, in words for the
    // log and the user: files that could not be saved (each start then
    // makes a new identity, which phones that pinned the old one refuse) or
    // files that cannot be read or are damaged. Absent while the files serve.
    std::optional<std::string> problem();
    // Once, after files found empty, damaged, mismatched or half missing
    // were replaced by a new identity: what was wrong and that the phone's
    // pin changed. Absent otherwise.
    std::optional<std::string> takeRenewal();

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    using KeyPtr = std::unique_ptr<evp_pkey_st, KeyDeleter>;

    void ensureCertificateLocked();
    // What is wrong with two readable files; absent when they serve.
    std::optional<std::string> damageLocked();
    void generateCertificateLocked();
    evp_pkey_st* loadPrivateKeyLocked();
    std::optional<Bytes> certificateDERLocked();
    std::filesystem::path keyPath() const;
    std::filesystem::path certificatePath() const;

    std::mutex mutex_;
    std::filesystem::path tlsDirectory_;
    std::string hostName_;
    KeyPtr cachedPrivateKey_;
    std::optional<Bytes> cachedCertDER_;
    // A failed write of the files; kept until a later write succeeds.
    std::optional<std::string> saveProblem_;
    // The last failed read of the files; cleared by the next good one.
    std::optional<std::string> readProblem_;
    std::optional<std::string> renewal_;
};

}  // namespace bexil
