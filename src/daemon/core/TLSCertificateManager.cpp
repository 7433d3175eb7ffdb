#include "daemon/core/TLSCertificateManager.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/AtomicFile.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bexil {

namespace fs = std::filesystem;

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
    void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::optional<Bytes> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

EVP_PKEY* keyFromDER(ByteView der) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (!key) return nullptr;
    if (EVP_PKEY_get_bits(key) != 2048) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// PKCS#1 RSAPrivateKey: OpenSSL's type-specific form for RSA keys.
std::optional<Bytes> keyToDER(EVP_PKEY* key) {
    int length = i2d_PrivateKey(key, nullptr);
    if (length <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    if (i2d_PrivateKey(key, &p) != length) return std::nullopt;
    return der;
}

Owned<X509> certificateFromDER(ByteView der) {
    const unsigned char* p = der.data();
    return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool addEntry(X509_NAME* name, const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addDnsName(GENERAL_NAMES* names, const std::string& dns) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!name || !text || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(text);
        return false;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return true;
}

bool addIpName(GENERAL_NAMES* names, std::initializer_list<unsigned char> octets) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    std::vector<unsigned char> bytes(octets);
    if (!name || !ip || ASN1_OCTET_STRING_set(ip, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        GENERAL_NAME_free(name);
        ASN1_OCTET_STRING_free(ip);
        return false;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return true;
}

// The names go in as built values, not as configuration text, so a computer
// name with "," or "=" in it stays one DNS name.
bool addAlternativeNames(X509* cert, const std::string& host) {
    Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
    if (!names || !addDnsName(names.get(), host) || !addDnsName(names.get(), "localhost") ||
        !addIpName(names.get(), {127, 0, 0, 1}))
        return false;
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::optional<Bytes> makeCertificate(EVP_PKEY* key, const std::string& host) {
    Owned<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::nullopt;

    Owned<BIGNUM> serial(BN_new());
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return std::nullopt;

    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), TLSCertificateManager::kValidityDays, 0, nullptr))
        return std::nullopt;

    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!addEntry(subject, "CN", host) || !addEntry(subject, "O", "Bexil") || !addEntry(subject, "OU", "LAN") ||
        X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1)
        return std::nullopt;

    if (!addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), NID_authority_key_identifier, "keyid:always") ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") || !addAlternativeNames(cert.get(), host))
        return std::nullopt;

    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::nullopt;

    int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    if (i2d_X509(cert.get(), &p) != length) return std::nullopt;
    return der;
}

std::string certificateHostName(std::string name) {
    if (name.empty()) return "bexil-mac";
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), '\\', '-');
    return name;
}

}  // namespace

void TLSCertificateManager::KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

TLSCertificateManager::TLSCertificateManager(fs::path tlsDirectory, std::string computerName)
    : tlsDirectory_(std::move(tlsDirectory)), hostName_(certificateHostName(std::move(computerName))) {}

TLSCertificateManager::~TLSCertificateManager() = default;

fs::path TLSCertificateManager::defaultTlsDirectory(const fs::path& applicationSupport) {
    return applicationSupport / "Bexil" / "tls";
}

fs::path TLSCertificateManager::keyPath() const { return tlsDirectory_ / kPrivateKeyFileName; }

fs::path TLSCertificateManager::certificatePath() const { return tlsDirectory_ / kCertificateFileName; }

void TLSCertificateManager::ensureCertificate() {
    std::lock_guard lock(mutex_);
    ensureCertificateLocked();
}

void TLSCertificateManager::ensureCertificateLocked() {
    std::error_code ec;
    bool keyThere = fs::exists(keyPath(), ec);
    bool certificateThere = fs::exists(certificatePath(), ec);
    if (!keyThere && !certificateThere) {
        generateCertificateLocked();
        return;
    }
    std::optional<std::string> damage;
    if (!keyThere || !certificateThere) {
        damage =
            "the " +
            std::string(keyThere ? "certificate " + certificatePath().string() : "private key " + keyPath().string()) +
            " is missing";
    } else {
        damage = damageLocked();
    }
    if (!damage) return;
    // Files a power cut left empty or torn can never serve again: a new
    // identity lets the LAN start, and phones must learn its new pin.
    generateCertificateLocked();
    renewal_ =
        *damage + "; a new certificate was made, so the phone's pin changed and phones paired before must pair again";
}

std::optional<std::string> TLSCertificateManager::damageLocked() {
    auto keyDER = readFile(keyPath());
    auto certDER = readFile(certificatePath());
    // A file that cannot be opened is not known to be damaged: it is left
    // alone and reported by the read that needs it.
    if (!keyDER || !certDER) return std::nullopt;
    KeyPtr key(keyFromDER(*keyDER));
    if (!key) return "the private key " + keyPath().string() + " is damaged (not a 2048-bit RSA key)";
    Owned<X509> cert;
    if (!certDER->empty()) cert = certificateFromDER(*certDER);
    if (!cert) return "the certificate " + certificatePath().string() + " is damaged";
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return "the certificate " + certificatePath().string() + " does not belong to the private key";
    return std::nullopt;
}

std::optional<std::string> TLSCertificateManager::takeRenewal() {
    std::lock_guard lock(mutex_);
    return std::exchange(renewal_, std::nullopt);
}

void TLSCertificateManager::generateCertificate() {
    std::lock_guard lock(mutex_);
    generateCertificateLocked();
}

void TLSCertificateManager::generateCertificateLocked() {
    std::error_code ec;
    fs::create_directories(tlsDirectory_, ec);
    // Only the owner may enter the folder that holds the private key.
    fs::permissions(tlsDirectory_, fs::perms::owner_all, fs::perm_options::replace, ec);

    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) return;
    auto keyDER = keyToDER(key.get());
    if (!keyDER) return;
    bool saved = !writeFileAtomically(keyPath(), *keyDER, 0600);

    auto certDER = makeCertificate(key.get(), hostName_);
    if (!certDER || certDER->empty()) return;
    saved = !writeFileAtomically(certificatePath(), *certDER, 0644) && saved;
    if (saved) {
        saveProblem_.reset();
    } else {
        saveProblem_ = "the certificate and key could not be saved in " + tlsDirectory_.string() +
                       "; this run uses a new certificate, which phones paired before do not trust";
    }

    cachedPrivateKey_ = std::move(key);
    cachedCertDER_ = std::move(*certDER);
}

evp_pkey_st* TLSCertificateManager::loadPrivateKeyLocked() {
    if (cachedPrivateKey_) return cachedPrivateKey_.get();
    ensureCertificateLocked();
    if (cachedPrivateKey_) return cachedPrivateKey_.get();
    auto der = readFile(keyPath());
    if (!der) {
        readProblem_ = "the private key " + keyPath().string() + " cannot be read";
        return nullptr;
    }
    cachedPrivateKey_.reset(keyFromDER(*der));
    if (!cachedPrivateKey_) {
        readProblem_ = "the private key " + keyPath().string() + " is damaged (not a 2048-bit RSA key)";
        return nullptr;
    }
    readProblem_.reset();
    return cachedPrivateKey_.get();
}

std::optional<Bytes> TLSCertificateManager::certificateDERLocked() {
    if (cachedCertDER_) return cachedCertDER_;
    ensureCertificateLocked();
    if (cachedCertDER_) return cachedCertDER_;
    auto der = readFile(certificatePath());
    if (!der || der->empty()) {
        readProblem_ = "the certificate " + certificatePath().string() + " cannot be read";
        return std::nullopt;
    }
    cachedCertDER_ = std::move(*der);
    return cachedCertDER_;
}

std::optional<Bytes> TLSCertificateManager::certificateDER() {
    std::lock_guard lock(mutex_);
    return certificateDERLocked();
}

std::optional<TLSIdentity> TLSCertificateManager::loadIdentity() {
    std::lock_guard lock(mutex_);
    EVP_PKEY* key = loadPrivateKeyLocked();
    if (!key) return std::nullopt;
    auto certDER = certificateDERLocked();
    if (!certDER) return std::nullopt;
    auto cert = certificateFromDER(*certDER);
    if (!cert) {
        readProblem_ = "the certificate " + certificatePath().string() + " is damaged";
        return std::nullopt;
    }
    if (X509_check_private_key(cert.get(), key) != 1) {
        readProblem_ = "the certificate " + certificatePath().string() + " does not belong to the private key";
        return std::nullopt;
    }
    auto keyDER = keyToDER(key);
    if (!keyDER) return std::nullopt;
    readProblem_.reset();
    return TLSIdentity{std::move(*keyDER), std::move(*certDER)};
}

std::optional<std::string> TLSCertificateManager::problem() {
    std::lock_guard lock(mutex_);
    return readProblem_ ? readProblem_ : saveProblem_;
}

std::optional<Bytes> TLSCertificateManager::sign(ByteView data) {
    std::lock_guard lock(mutex_);
    EVP_PKEY* key = loadPrivateKeyLocked();
    if (!key) return std::nullopt;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1)
        return std::nullopt;
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) return std::nullopt;
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) return std::nullopt;
    signature.resize(length);
    return signature;
}

}  // namespace bexil
