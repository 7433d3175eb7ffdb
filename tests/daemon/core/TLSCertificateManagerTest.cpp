/*
 * Exercises a TLS identity manager against real files in temporary folders, checking what it
 * writes with OpenSSL instead of relying on the manager's own word. Small helpers decode the
 * certificate, pull out names and verify signatures. A restart is played by building a second
 * manager on the same folder, so the files are what carries over between the two. The tests go
 * from a first start through restarts, lost or damaged files and signing to a folder that cannot
 * be written.
 */
#include "daemon/core/TLSCertificateManager.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "daemon/core/CoreTestUtil.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/util/Base64.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::runCommand;
using testing::ScopedTempDir;

// Lets unique_ptr release certificates through X509_free, so a test that leaves early on a failed
// ASSERT still frees its certificate.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given, so it gets a local copy and der stays usable. Bytes that
// are not a certificate give an empty pointer, which callers must check before using it.
X509Ptr parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Returns the first entry of the given kind as UTF-8; the -1 starts the search at the beginning. A
// missing entry and an empty one both give an empty string.
std::string nameEntry(X509_NAME* name, int nid) {
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // A failed conversion returns a negative length and leaves utf8 null. Clamping to 0 keeps that
    // from turning into a huge size_t and yields an empty string.
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(std::max(length, 0)));
    // OpenSSL allocated this buffer, so it has to go back through OPENSSL_free once the text is
    // copied.
    OPENSSL_free(utf8);
    return out;
}

// Flattens the subject alternative names into prefixed strings in certificate order, so one vector
// comparison checks kind, value, order and count together. Kinds other than DNS and IP are
// skipped.
std::vector<std::string> alternativeNames(X509* cert) {
    std::vector<std::string> out;
    // Null when the certificate has no such extension; the loop condition checks for that and the
    // result is then an empty list. Otherwise this is a decoded copy that must be freed here.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            out.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                          "." + std::to_string(ip[3]));
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Verifies an RSA-PSS signature with SHA-256, MGF1 over SHA-256 and a 32-byte salt. The chain's
// order matters: the init call creates pctx, and the padding settings must be in place before the
// verification. Comparing with 1 counts OpenSSL's negative error results as failures too.
bool verifyPss(X509* cert, ByteView data, ByteView signature) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    // pctx belongs to ctx and goes with it, and the key is borrowed from the certificate, so
    // nothing else is freed here.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Masks off the file type bits, so a regular file and a folder can both be compared with plain
// octal permissions.
mode_t fileMode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(TLSCertificateManagerTest, FirstRunMakesTheKeyAndASelfSignedCertificate) {
    ScopedTempDir dir;
    auto folder = TLSCertificateManager::defaultTlsDirectory(dir.path() / "share");
    EXPECT_EQ(folder, dir.path() / "share" / "Bexil" / "tls");
    TLSCertificateManager manager(folder, "Dev's MacBook");
    manager.ensureCertificate();

    auto keyFile = folder / "private-key.dat";
    auto certFile = folder / "certificate.der";
    ASSERT_TRUE(fs::exists(keyFile));
    ASSERT_TRUE(fs::exists(certFile));
    // The key may be read and written by its owner alone, and the folder gives other users no
    // access either.
    EXPECT_EQ(fileMode(keyFile), 0600u);
    EXPECT_EQ(fileMode(folder), 0700u);

    // PKCS#1 RSAPrivateKey, not PKCS#8.
    auto keyDER = readAll(keyFile);
    const unsigned char* p = keyDER.data();
    // d2i_PrivateKey further down would accept PKCS#8 as well, so the format is shown by this
    // decoder refusing the bytes.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(keyDER.size()));
    EXPECT_EQ(p8, nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    // The first decoder may have moved p, so it goes back to the start before the second one
    // reads.
    p = keyDER.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(keyDER.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

    auto der = readAll(certFile);
    EXPECT_EQ(manager.certificateDER(), der);
    auto cert = parse(der);
    ASSERT_TRUE(cert);
    // Shows that the two files belong together: the certificate's public key matches the stored
    // private key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(nameEntry(subject, NID_commonName), "Dev's MacBook");
    EXPECT_EQ(nameEntry(subject, NID_organizationName), "Bexil");
    EXPECT_EQ(nameEntry(subject, NID_organizationalUnitName), "LAN");
    // Equal subject and issuer names only say the certificate claims to be self-issued;
    // X509_verify at the end proves that its own key signed it.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(alternativeNames(cert.get()),
              (std::vector<std::string>{"DNS:Dev's MacBook", "DNS:localhost", "IP:127.0.0.1"}));
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    int days = 0, seconds = 0;
    // The difference comes split into whole days and leftover seconds, so 3650 and 0 together pin
    // the lifetime exactly.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
}

TEST(TLSCertificateManagerTest, ComputerNamesAreMadeSafeForTheSubject) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b\\c", "a-b-c"},
        {"", "bexil-mac"},
        {"Zoë's Mac", "Zoë's Mac"},
        {"x,IP:10.0.0.1", "x,IP:10.0.0.1"},
    };
    for (const auto& [computer, host] : cases) {
        ScopedTempDir dir;
        TLSCertificateManager manager(dir.path(), computer);
        EXPECT_EQ(manager.hostName(), host);
        // ensureCertificate is not called first, so asking for the certificate has to create it.
        auto der = manager.certificateDER();
        ASSERT_TRUE(der) << computer;
        auto cert = parse(*der);
        EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), host);
        EXPECT_EQ(alternativeNames(cert.get()),
                  (std::vector<std::string>{"DNS:" + host, "DNS:localhost", "IP:127.0.0.1"}));
    }
}

// The second manager has another computer name, yet the stored pair is kept: a changed name alone
// does not replace the certificate that phones have pinned.
TEST(TLSCertificateManagerTest, ARestartKeepsBothFilesUnchanged) {
    ScopedTempDir dir;
    Bytes key, cert;
    {
        TLSCertificateManager first(dir.path(), "host");
        first.ensureCertificate();
        key = readAll(dir.path() / "private-key.dat");
        cert = readAll(dir.path() / "certificate.der");
    }
    // Equal bytes could also come from rewriting the file with the same content; the unchanged
    // time shows that it was not written at all.
    auto modified = fs::last_write_time(dir.path() / "certificate.der");
    TLSCertificateManager second(dir.path(), "another name");
    second.ensureCertificate();
    EXPECT_EQ(second.certificateDER(), cert);
    auto identity = second.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->privateKeyDER, key);
    EXPECT_EQ(identity->certificateDER, cert);
    EXPECT_EQ(readAll(dir.path() / "private-key.dat"), key);
    EXPECT_EQ(fs::last_write_time(dir.path() / "certificate.der"), modified);
}

// A key or certificate left alone is not reused. Both files must differ afterwards, including the
// one that was still there.
TEST(TLSCertificateManagerTest, EitherFileMissingMakesBothAnew) {
    for (const char* missing : {"private-key.dat", "certificate.der"}) {
        ScopedTempDir dir;
        {
            TLSCertificateManager first(dir.path(), "host");
            first.ensureCertificate();
        }
        auto key = readAll(dir.path() / "private-key.dat");
        auto cert = readAll(dir.path() / "certificate.der");
        fs::remove(dir.path() / missing);
        TLSCertificateManager second(dir.path(), "host");
        auto identity = second.loadIdentity();
        ASSERT_TRUE(identity) << missing;
        EXPECT_NE(readAll(dir.path() / "private-key.dat"), key) << missing;
        EXPECT_NE(readAll(dir.path() / "certificate.der"), cert) << missing;
        EXPECT_EQ(identity->certificateDER, readAll(dir.path() / "certificate.der"));
        EXPECT_EQ(fileMode(dir.path() / "private-key.dat"), 0600u);
    }
}

// Files a power cut left empty or torn, or a key and certificate that no
// longer belong together, never serve again: both are made anew and the
// manager says once that the phone's pin changed.
TEST(TLSCertificateManagerTest, EmptyDamagedOrMismatchedFilesAreMadeAnewAndThePinChangeIsSaid) {
    // Supplies a well-formed certificate made for a different key, so the last case can fail on
    // the mismatch and not on decoding.
    ScopedTempDir other;
    TLSCertificateManager(other.path(), "other").ensureCertificate();
    struct Case {
        const char* name;
        const char* file;
        Bytes content;
        std::string problem;  // after the file's path
    };
    auto text = [](std::string_view t) { return Bytes(asBytes(t).begin(), asBytes(t).end()); };
    const std::vector<Case> cases = {
        {"empty key", "private-key.dat", {}, " is damaged (not a 2048-bit RSA key)"},
        {"damaged key", "private-key.dat", text("not DER at all"), " is damaged (not a 2048-bit RSA key)"},
        {"empty certificate", "certificate.der", {}, " is damaged"},
        {"damaged certificate", "certificate.der", text("not DER at all"), " is damaged"},
        {"another certificate", "certificate.der", readAll(other.path() / "certificate.der"),
         " does not belong to the private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        Bytes oldCert;
        {
            TLSCertificateManager first(dir.path(), "host");
            first.ensureCertificate();
            // Making the pair for the first time replaces nothing, so it is not reported as a
            // renewal.
            EXPECT_FALSE(first.takeRenewal().has_value());
            oldCert = *first.certificateDER();
        }
        testing::writeAll(dir.path() / c.file, c.content);

        TLSCertificateManager later(dir.path(), "host");
        auto identity = later.loadIdentity();
        ASSERT_TRUE(identity.has_value());
        // The new pair could be saved, so nothing is wrong any more; the change is told through
        // takeRenewal instead.
        EXPECT_FALSE(later.problem().has_value());
        EXPECT_NE(identity->certificateDER, oldCert);
        EXPECT_EQ(readAll(dir.path() / "certificate.der"), identity->certificateDER);
        EXPECT_EQ(fileMode(dir.path() / "private-key.dat"), 0600u);
        auto kind = std::string(c.file) == "private-key.dat" ? "the private key " : "the certificate ";
        // For the last case the text reads: "the certificate", the file's path, " does not belong
        // to the private key", then the fixed ending about pairing again.
        EXPECT_EQ(later.takeRenewal(), kind + (dir.path() / c.file).string() + c.problem +
                                           "; a new certificate was made, so the phone's pin changed and phones "
                                           "paired before must pair again");
        // Taking the message clears it, so a caller that asks repeatedly reports the change once.
        EXPECT_FALSE(later.takeRenewal().has_value());

        // The new pair is the lasting one.
        TLSCertificateManager again(dir.path(), "host");
        EXPECT_EQ(again.loadIdentity()->certificateDER, identity->certificateDER);
        EXPECT_FALSE(again.takeRenewal().has_value());
    }
}

// The signature covers the base64 text of the key, not its raw bytes. Both verifiers, the helper
// and the command line tool, must accept the text and refuse the raw form.
TEST(TLSCertificateManagerTest, SignsTheKeyTextWithRsaPss) {
    ScopedTempDir dir;
    TLSCertificateManager manager(dir.path(), "host");
    E2ECrypto e2e;
    auto text = e2e.publicKeyBase64();
    auto signature = manager.sign(asBytes(text));
    ASSERT_TRUE(signature);
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(signature->size(), 256u);
    auto cert = parse(*manager.certificateDER());
    EXPECT_TRUE(verifyPss(cert.get(), asBytes(text), *signature));
    EXPECT_FALSE(verifyPss(cert.get(), e2e.rawPublicKey(), *signature));
    EXPECT_NE(manager.sign(asBytes(text)), signature);  // PSS salts are random

    // The openssl tool verifies it with the certificate's public key.
    testing::writeAll(dir.path() / "key.txt", asBytes(text));
    testing::writeAll(dir.path() / "sig.bin", *signature);
    auto d = dir.path().string();
    // The dgst command takes a public key and not a certificate, so the key is extracted to a PEM
    // file first.
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + d + "/certificate.der -pubkey -noout -out " + d + "/pub.pem")
                  .status,
              0);
    auto verified = runCommand(
        "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
        "-sigopt rsa_mgf1_md:sha256 -verify " +
        d + "/pub.pem -signature " + d + "/sig.bin " + d + "/key.txt");
    EXPECT_EQ(verified.status, 0);
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos);
    testing::writeAll(dir.path() / "raw.bin", e2e.rawPublicKey());
    EXPECT_NE(runCommand("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify " + d +
                         "/pub.pem -signature " + d + "/sig.bin " + d + "/raw.bin")
                  .status,
              0);
}

// Files that cannot be written still leave this run with a working identity.
TEST(TLSCertificateManagerTest, AnUnwritableFolderKeepsTheIdentityInMemory) {
    ScopedTempDir dir;
    // A regular file stands where a parent folder is needed, so creating the folder fails even for
    // root, whom permission bits would not stop.
    testing::writeAll(dir.path() / "file", asBytes("x"));
    TLSCertificateManager manager(dir.path() / "file" / "tls", "host");
    auto identity = manager.loadIdentity();
    ASSERT_TRUE(identity);
    // Within one run the identity must stay the same although no file holds it; otherwise the
    // certificate shown and the signing key could drift apart.
    EXPECT_EQ(manager.certificateDER(), identity->certificateDER);
    EXPECT_TRUE(manager.sign(asBytes("x")).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "file" / "tls"));
    // Each start makes another one, so the owner must hear of it.
    EXPECT_EQ(manager.problem(), "the certificate and key could not be saved in " +
                                     (dir.path() / "file" / "tls").string() +
                                     "; this run uses a new certificate, which phones paired before do not trust");
    // With nothing on disk to load, a second manager makes a different certificate, which is why
    // problem() has to tell the owner.
    TLSCertificateManager nextStart(dir.path() / "file" / "tls", "host");
    EXPECT_NE(nextStart.certificateDER(), identity->certificateDER);
}

}  // namespace
}  // namespace bexil
