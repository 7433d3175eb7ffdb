#include "daemon/core/MachineKeyStore.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// Keychain errors have no status code of their own here; errSecIO's value
// stands for a store that could not be written.
constexpr int kKeychainIOStatus = -36;

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A P-256 key from its 32-byte private scalar; the public point is derived.
PkeyPtr restoreKey(ByteView scalar) {
    if (scalar.size() != 32) return nullptr;
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnPtr priv(BN_bin2bn(scalar.data(), 32, nullptr));
    if (!group || !priv || BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;
    PointPtr pub(EC_POINT_new(group.get()));
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
    unsigned char octets[65];
    if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, octets, sizeof octets, nullptr) !=
        sizeof octets)
        return nullptr;

    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets) != 1)
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

PkeyPtr generateKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::optional<Bytes> privateScalar(EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
    BnPtr priv(raw);
    Bytes out(32);
    if (BN_bn2binpad(priv.get(), out.data(), 32) != 32) return std::nullopt;
    return out;
}

Bytes publicDER(EVP_PKEY* key) {
    int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) return {};
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

}  // namespace

MachineKeyStore::Error MachineKeyStore::Error::keychainStoreFailed(int status) {
    return Error(Kind::keychainStoreFailed, "Keychain store failed (OSStatus " + std::to_string(status) + ")");
}
MachineKeyStore::Error MachineKeyStore::Error::accessControlFailed() {
    return Error(Kind::accessControlFailed, "Failed to create Secure Enclave access control");
}
MachineKeyStore::Error MachineKeyStore::Error::secureEnclaveUnavailable() {
    return Error(Kind::secureEnclaveUnavailable, "Secure Enclave unavailable and software fallback failed");
}

MachineKeyStore::MachineKeyStore(Keychain& keychain, asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), backend_("software-keychain") {
    PkeyPtr key;
    if (auto stored = readKey(keychain, kSoftwareAccount)) key = restoreKey(*stored);
    if (!key) {
        key = generateKey();
        auto scalar = key ? privateScalar(key.get()) : std::nullopt;
        if (!scalar) throw Error::keychainStoreFailed(kKeychainIOStatus);
        storeKey(keychain, *scalar, kSoftwareAccount);
    }
    publicKeyDER_ = publicDER(key.get());
    key_ = key.release();
}

MachineKeyStore::~MachineKeyStore() { EVP_PKEY_free(key_); }

std::optional<Bytes> MachineKeyStore::readKey(Keychain& keychain, std::string_view account) {
    auto data = keychain.read(kService, account);
    if (!data || data->empty()) return std::nullopt;
    return data;
}

void MachineKeyStore::storeKey(Keychain& keychain, ByteView data, std::string_view account) {
    deleteKey(keychain, account);
    try {
        keychain.store(kService, account, data);
    } catch (const KeychainError&) {
        throw Error::keychainStoreFailed(kKeychainIOStatus);
    }
}

void MachineKeyStore::deleteKey(Keychain& keychain, std::string_view account) {
    try {
        keychain.remove(kService, account);
    } catch (const KeychainError&) {
        // A key that cannot be deleted is replaced by the next store anyway.
    }
}

std::unique_ptr<MachineKeyStore> MachineKeyStore::rotate(Keychain& keychain, asio::any_io_executor executor) {
    deleteKey(keychain, kEnclaveAccount);
    deleteKey(keychain, kSoftwareAccount);
    return std::make_unique<MachineKeyStore>(keychain, std::move(executor));
}

Bytes MachineKeyStore::signNow(ByteView message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        throw std::runtime_error("machine key signing failed");
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("machine key signing failed");
    signature.resize(length);
    return signature;
}

asio::awaitable<Bytes> MachineKeyStore::signOnStrand(Bytes message) { co_return signNow(message); }

asio::awaitable<Bytes> MachineKeyStore::sign(Bytes message) {
    // The signature is made on the store's strand; the caller resumes on its own executor.
    auto signing = runOn(strand_, signOnStrand(std::move(message)));
    co_return co_await std::move(signing);
}

}  // namespace bexil
