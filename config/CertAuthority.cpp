/*
 * Makes RSA keys and X.509 certificates with OpenSSL: a self-signed master CA, server certificates
 * and a client-certificate CA signed by it, and PKCS#12 bundles for single users. The master CA
 * pair in the CONF folder has to exist before make_certificate can sign, so APP_init_cert_store
 * creates it first and then derives the client CA from it. Keys, requests and certificates are
 * built in memory and written as a set at the end. The building functions return 1 or 0 and
 * explain a failure in an optional message. The pass phrases of both CA keys come from shared
 * settings.
 */
#include "config/CertAuthority.h"

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/AppState.h"
#include "config/CertStore.h"
#include "config/PasswordCipher.h"
#include "core/FileSystem.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// In seconds: 3650 days of 86,400 seconds, leap days not counted.
constexpr long kTenYears = 315360000L;         // validity of issued certificates
// In days, unlike the constant above; the caller multiplies by 86,400.
constexpr long kMasterCaDays = 7300;           // the master CA outlives what it signs
constexpr const char* kMasterCaCert = "MASTER-CA.cer";
constexpr const char* kMasterCaKey = "MASTER-CA.key";

// One deleter with an overload for each OpenSSL type, so that a Ptr frees its object with the
// matching call. This is what lets the functions below return early at any step without a clean-up
// block.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string conf_path(const std::string& file) { return APP_folder("CONF") + "/" + file; }

// A file that cannot be opened reads as empty text; the caller gets no error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The data belongs to the BIO and goes away with it, so a copy is returned. An empty BIO gives an
// empty string.
std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Hands the pass phrase (a std::string) to the PEM reader; never prompts.
int pass_cb(char* buf, int size, int, void* u)
{
    const auto* pass = static_cast<const std::string*>(u);
    // Returning 0 makes the reading of an enciphered key fail instead of asking at a terminal.
    // OpenSSL does not call this for a plain key, so an empty pass phrase is fine there.
    if (!pass || pass->empty() || size <= 0) return 0;
    int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
    return n;
}

// Null stands for a missing file, text that is no key and a wrong pass phrase alike. The
// const_cast only satisfies the library's void pointer; pass_cb reads the string and does not
// change it. The string must live until the call returns.
Ptr<EVP_PKEY> read_key_file(const std::string& path, const std::string& pass)
{
    Ptr<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_cb, const_cast<std::string*>(&pass)));
}

Ptr<X509> read_cert_file(const std::string& path)
{
    Ptr<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Ptr<EVP_PKEY> new_rsa_key(unsigned bits) { return Ptr<EVP_PKEY>(EVP_RSA_gen(bits)); }

// A random positive serial of 16 bytes (the first byte is never zero).
bool set_random_serial(X509* cert)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // Clearing the top bit keeps the number positive in DER without an extra zero byte, and the
    // next line keeps it at full length. A first byte of 0xFF becomes 0x7F; 0x80 becomes 0x00 and
    // then 0x01.
    bytes[0] &= 0x7F;
    if (bytes[0] == 0) bytes[0] = 0x01;
    Ptr<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // Writes into the serial object the certificate already owns, so there is nothing to hand over
    // or free besides the BIGNUM.
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Subject entries in the given order; empty values (and values the library
// refuses, such as a country that is not two letters) are left out.
Ptr<X509_NAME> make_name(const std::vector<std::pair<const char*, std::string>>& entries)
{
    Ptr<X509_NAME> name(X509_NAME_new());
    if (!name) return nullptr;
    for (const auto& [field, value] : entries) {
        if (value.empty()) continue;
        // The -1 appends at the end and the 0 starts a new name component, which keeps the order
        // of the vector. The result is ignored on purpose of the rule above: a refused value is
        // dropped and the rest of the name goes on.
        X509_NAME_add_entry_by_NID(name.get(), OBJ_txt2nid(field), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    }
    return name;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value)
{
    // The context gives the extension code both certificates, from which "hash" and "keyid" values
    // are computed. The public key must therefore be set before this is called. For a self-signed
    // certificate, issuer and cert are the same object, so its subject key identifier has to be
    // added before the authority key identifier that refers to it.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so the Ptr still frees its own extension.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A new v3 certificate with a random serial, valid from now for `seconds`.
Ptr<X509> new_cert(X509_NAME* issuer, X509_NAME* subject, EVP_PKEY* key, long seconds)
{
    Ptr<X509> cert(X509_new());
    // Versions count from 0, so 2 means v3, which extensions need. The setters copy the names and
    // take their own reference to the key; the caller keeps what it passed in. The certificate
    // comes back unsigned, and extensions must be added before X509_sign because the signature
    // covers them.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
        X509_set_issuer_name(cert.get(), issuer) != 1 || X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds))
        return nullptr;
    return cert;
}

// A host name a certificate can name: dot-separated labels of letters,
// digits, "-" and "_", each 1 to 63 characters, at most 253 in all.
bool is_host_name(const std::string& name)
{
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // Refuses a leading dot and an empty label, as in "a..b".
            if (label == 0) return false;
            label = 0;
            continue;
        }
        // Capitals are refused, so the name has to be lower-cased first, as server_alt_names does.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The label length is counted only for an allowed character; the 64th one in a row ends
        // the check with false.
        if (!ok || ++label > 63) return false;
    }
    // A name that ends in a dot leaves the count at 0 and is refused.
    return label > 0;
}

// The subjectAltName a server certificate for `common_name` carries: the
// name in A-label form (the store name, in lower case), its wildcard form
// when the common name is one, an IP entry for an address, and 127.0.0.1
// beside "localhost". Empty when the name is no host name.
std::string server_alt_names(const std::string& common_name, const std::string& store_name)
{
    std::string name = qor::ascii_lower(store_name);
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return "IP:" + name;
    // Besides checking the form, this keeps commas and colons out of the value; in the extension
    // syntax they would separate further entries.
    if (!is_host_name(name)) return {};
    std::string san = "DNS:" + name;
    // With the common name "*.example.org" and the store name "example.org" the result is
    // "DNS:example.org,DNS:*.example.org". The wildcard has its own entry because it does not
    // cover the bare domain.
    if (common_name.size() > 2 && common_name.compare(0, 2, "*.") == 0) san += ",DNS:*." + name;
    if (name == "localhost") san += ",IP:127.0.0.1";
    return san;
}

// What clients expect of a server certificate beside its names.
bool add_server_extensions(X509* cert, X509* issuer)
{
    // The chain stops at the first failure and may leave some extensions in place, so on false the
    // certificate has to be thrown away. "keyid,issuer" uses the CA's subject key identifier and
    // falls back to its issuer name and serial when there is none.
    return add_ext(cert, issuer, NID_basic_constraints, "CA:FALSE") &&
           add_ext(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           add_ext(cert, issuer, NID_ext_key_usage, "serverAuth") &&
           add_ext(cert, issuer, NID_subject_key_identifier, "hash") &&
           add_ext(cert, issuer, NID_authority_key_identifier, "keyid,issuer");
}

std::string pem_of(X509* cert)
{
    Ptr<BIO> mem(BIO_new(BIO_s_mem()));
    // Empty text is the failure sign; callers test for it or pass it on.
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) return {};
    return bio_text(mem.get());
}

std::string file_name_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes each (data, path, mode) in turn; on a failure removes what this
// call already wrote, so no half set of files stays behind.
bool write_all(const std::vector<std::tuple<std::string, std::string, mode_t>>& files)
{
    std::vector<std::string> done;
    for (const auto& [data, path, mode] : files) {
        if (!UTL_fs_write_to_file(data, path, mode)) {
            for (const auto& p : done) UTL_fs_delete_file(p);
            return false;
        }
        done.push_back(path);
    }
    return true;
}

// Builds key, request and certificate for one common name and stores them with the enciphered pass
// phrase. An empty `pass` leaves the key unenciphered. `alt_name` puts the subjectAltName into the
// request as well, and `is_ca` chooses CA extensions instead of server ones. All four results are
// kept in memory until write_all, so an earlier failure leaves no certificate files, at most the
// store folder. Returns 1, or 0 with the reason in `message`.
int make_certificate(std::string* message, const std::string& pass, const std::string& common_name,
                     const std::vector<std::pair<const char*, std::string>>& subject, bool alt_name,
                     bool is_ca)
{
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return 0;
    };
    Ptr<EVP_PKEY> key = new_rsa_key(2048);
    if (!key) return fail("unable to generate RSA key");
    const std::string key_path = APP_get_cert_path(common_name, kCertKey);
    const std::string crt_path = APP_get_cert_path(common_name, kCertCrt);
    const std::string pwd_path = APP_get_cert_path(common_name, kCertPwd);
    const std::string csr_path = APP_get_cert_path(common_name, kCertCsr);
    // No path means the store has no place for this name; the call fails with an empty message.
    if (key_path.empty()) return fail("");
    UTL_fs_create_folder(APP_cert_store_folder());

    // The key as a traditional PEM block, DES-EDE3-CBC when a pass phrase is given.
    Ptr<BIO> key_mem(BIO_new(BIO_s_mem()));
    int written = 0;
    if (key_mem) {
        if (pass.empty())
            written = PEM_write_bio_PrivateKey_traditional(key_mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        else
            written = PEM_write_bio_PrivateKey_traditional(
                key_mem.get(), key.get(), EVP_des_ede3_cbc(),
                reinterpret_cast<const unsigned char*>(pass.data()), static_cast<int>(pass.size()), nullptr, nullptr);
    }
    if (written != 1) return fail("");
    std::string pwd_text;
    // The pass phrase is kept only in enciphered form beside the key. Without one the text stays
    // empty, and the file is still written, with no content.
    if (!pass.empty() && !APP_encrypt_password(pass, &pwd_text)) return fail("unable to protect the pass phrase");

    const std::string store_name = APP_get_cert_path(common_name, kCertName);
    // A server certificate always names its host; the request carries the
    // names only when asked for.
    std::string san = is_ca ? std::string() : server_alt_names(common_name, store_name);
    // Reached for a CA or for a name that is no host name. The request branch below needs a value
    // whenever `alt_name` is set, so the store name is used as it is.
    if (san.empty() && alt_name) san = "DNS:" + store_name;

    // Request.
    Ptr<X509_REQ> req(X509_REQ_new());
    Ptr<X509_NAME> name = make_name(subject);
    if (!req || !name || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1)
        return fail("unable to add subjectName into Certificate Request");
    if (alt_name) {
        Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
        if (!ext) return fail("unable to build subjectAltName extension");
        // The stack only borrows the extension: `ext` stays its owner, and the request takes an
        // encoded copy. So the stack is released with the plain free; one that also frees the
        // elements would free `ext` twice.
        STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
        bool ok = exts && sk_X509_EXTENSION_push(exts, ext.get()) > 0 && X509_REQ_add_extensions(req.get(), exts) == 1;
        sk_X509_EXTENSION_free(exts);
        if (!ok) return fail("unable to add subjectAltName into Certificate Request");
    }
    // SHA-256: a request signed with MD5 is refused by current verifiers.
    if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
        return fail("unable to add subjectName into Certificate Request");
    Ptr<BIO> csr_mem(BIO_new(BIO_s_mem()));
    if (!csr_mem || PEM_write_bio_X509_REQ(csr_mem.get(), req.get()) != 1) return fail("unable to read CSR files (csr.pem)");
    std::string csr_text;
    // The request is stored with CR LF line ends, one CR put before each LF. The key and the
    // certificate keep the LF that OpenSSL writes.
    for (char c : bio_text(csr_mem.get())) {
        if (c == '\n') csr_text += '\r';
        csr_text += c;
    }

    // Certificate signed by the master CA.
    Ptr<X509> ca = read_cert_file(conf_path(kMasterCaCert));
    if (!ca) return fail("unable to read certificate from CA (MASTER-CA.cer)");
    // The issuer is copied from the CA's subject, since verifiers find the signing certificate by
    // that name. Subject and public key are those of the request.
    Ptr<X509> cert = new_cert(X509_get_subject_name(ca.get()), X509_REQ_get_subject_name(req.get()), key.get(), kTenYears);
    if (!cert) return fail("unable to build X.509 object");
    Ptr<EVP_PKEY> ca_key = read_key_file(conf_path(kMasterCaKey), s_master_ca_key_pass.get());
    if (!ca_key) return fail("unable to read private key from CA (MASTER-CA.key)");
    // Makes sure that the two CA files belong together. A certificate signed with some other key
    // would be written without complaint and then fail every verification against MASTER-CA.cer.
    if (X509_check_private_key(ca.get(), ca_key.get()) != 1)
        return fail("unable to read private key from CA (MASTER-CA.key)");
    // "keyid:always" makes the step fail when the master CA has no subject key identifier, whereas
    // the server extensions fall back to issuer and serial.
    if (is_ca) {
        // The client-certificate CA must be able to sign what it issues.
        if (!add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
            !add_ext(cert.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
            !add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash") ||
            !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always"))
            return fail("unable to build X.509 object");
    }
    if (!is_ca && !add_server_extensions(cert.get(), ca.get())) return fail("unable to build X.509 object");
    // Skipped for a CA made without `alt_name`, and for a server name that is no host name when
    // `alt_name` is off.
    if (!san.empty()) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
        if (!ext) return fail("unable to build subjectAltName extension");
        if (X509_add_ext(cert.get(), ext.get(), -1) != 1) return fail("unable to add subjectName into Certificate");
    }
    // Has to come after the last extension; anything changed later would make the signature
    // invalid.
    if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) return fail("unable to build X.509 object");
    std::string crt_text = pem_of(cert.get());
    if (crt_text.empty()) return fail("unable to build X.509 object");

    // The key and the enciphered pass phrase are readable by the owner only, the request and the
    // certificate by everyone. The certificate comes last, so when it cannot be written the three
    // files before it are removed again.
    if (!write_all({{bio_text(key_mem.get()), key_path, 0600},
                    {pwd_text, pwd_path, 0600},
                    {csr_text, csr_path, 0644},
                    {crt_text, crt_path, 0644}}))
        return fail("unable to write the certificate files");

    if (message)
        *message = "Successfully built\nCertificate: " + file_name_of(crt_path) + "\nPrivate Key: " +
                   file_name_of(key_path) + "\nCSR: " + file_name_of(csr_path) + "\nin folder:" +
                   APP_cert_store_folder();
    // Wake the configuration-folder watcher.
    std::string reload = conf_path(".reload");
    // Creating and deleting the file is itself the change to be noticed; its content is empty. A
    // failure here does not alter the result, as the certificate files are already in place.
    if (UTL_fs_write_to_file("", reload)) UTL_fs_delete_file(reload);
    return 1;
}

}  // namespace

// Creates the self-signed root that make_certificate signs with. Calling it again is cheap: an
// existing pair gives 1 at once, and `message` is then left as it was.
int APP_make_master_ca(std::string* message)
{
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return 0;
    };
    const std::string cert_path = conf_path(kMasterCaCert);
    const std::string key_path = conf_path(kMasterCaKey);
    // Both files must be there to count as a pair. Their content is not examined here;
    // make_certificate checks that key and certificate match.
    if (UTL_fs_file_exists(cert_path) && UTL_fs_file_exists(key_path)) return 1;
    const std::string pass = s_master_ca_key_pass.get();
    // Without a pass phrase no key is made, so the master key is not stored in clear.
    if (pass.empty()) return fail("no pass phrase for the master CA key");

    Ptr<EVP_PKEY> key = new_rsa_key(4096);
    if (!key) return fail("unable to generate RSA key");
    Ptr<X509_NAME> name = make_name({{"countryName", "US"},
                                     {"organizationName", "QOR Mail Server"},
                                     {"commonName", "QOR Master CA"}});
    if (!name) return fail("unable to build X.509 object");
    // Issuer and subject are the same name, as a root requires. The validity is 7300 * 86,400 =
    // 630,720,000 seconds, which still fits a 32-bit long.
    Ptr<X509> cert = new_cert(name.get(), name.get(), key.get(), kMasterCaDays * 86400L);
    // The order matters: the authority key identifier is read from this same certificate, so the
    // subject key identifier must already be in it, and the signature comes last.
    if (!cert || !add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
        !add_ext(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return fail("unable to build X.509 object");

    Ptr<BIO> key_mem(BIO_new(BIO_s_mem()));
    // Enciphered PKCS#8 here, the traditional form in make_certificate; read_key_file reads both.
    if (!key_mem || PEM_write_bio_PKCS8PrivateKey(key_mem.get(), key.get(), EVP_aes_256_cbc(), pass.data(),
                                                  static_cast<int>(pass.size()), nullptr, nullptr) != 1)
        return fail("unable to write the master CA key");
    // A pair is replaced together: a lone half cannot be used.
    if (!write_all({{bio_text(key_mem.get()), key_path, 0600}, {pem_of(cert.get()), cert_path, 0644}}))
        return fail("unable to write the master CA files");
    return 1;
}

void APP_init_cert_store()
{
    std::string message;
    if (!APP_make_master_ca(&message)) return;
    const std::string own_cert = conf_path("OWN-CA.cer");
    if (UTL_fs_file_exists(own_cert)) return;
    const std::string cn = "QOR CA for client certificates";
    const std::string pass = s_own_ca_key_pass.get();
    if (pass.empty()) return;
    // Builds the CA in the certificate store like any other certificate; the files are moved to
    // CONF below. The last two arguments mean no subjectAltName and CA extensions.
    if (!make_certificate(&message, pass, cn,
                          {{"countryName", "US"},
                           {"stateOrProvinceName", "CALIFORNIA"},
                           {"localityName", "SAN FRANCISCO"},
                           {"emailAddress", s_conf_smtp_postmaster.get()},
                           {"commonName", cn}},
                          false, true))
        return;
    const std::string own_key = conf_path("OWN-CA.key");
    UTL_fs_delete_file(own_key);  // a leftover of an earlier failed run
    // The key moves first and the certificate only after that worked. As OWN-CA.cer marks a
    // finished set, an interruption between the two moves leaves the mark unset, and the next call
    // starts over.
    bool ok = UTL_fs_move_file(APP_get_cert_path(cn, kCertKey), own_key, "certauthority") &&
              UTL_fs_move_file(APP_get_cert_path(cn, kCertCrt), own_cert, "certauthority");
    // The request has served its purpose, and the pass phrase of this CA is held in
    // s_own_ca_key_pass, so neither file is needed.
    UTL_fs_delete_file(APP_get_cert_path(cn, kCertCsr));
    UTL_fs_delete_file(APP_get_cert_path(cn, kCertPwd));
    // Either move may have failed, so the files are removed from both the old and the new places.
    // That leaves no OWN-CA.cer behind to stop the next attempt.
    if (!ok) {
        UTL_fs_delete_file(APP_get_cert_path(cn, kCertKey));
        UTL_fs_delete_file(APP_get_cert_path(cn, kCertCrt));
        UTL_fs_delete_file(own_key);
        UTL_fs_delete_file(own_cert);
        return;
    }
    // The CA's own certificate comes first and its issuer second, the order in which TLS chain
    // files are read.
    UTL_fs_write_to_file(read_file(own_cert) + read_file(conf_path(kMasterCaCert)), conf_path("OWN-CA-CHAIN.crt"));
}

// The entry point for server certificates: it turns the separate fields into subject entries, of
// which make_name drops the empty ones. Because `is_ca` is false, a common name that is a host
// name gets its subjectAltName even when `alt_name` is 0; the flag then only decides about the
// request.
int UTL_ssl_make_certificate(std::string* message, std::string pass, std::string common_name,
                             std::string country, std::string state, std::string locality,
                             std::string organisation, std::string unit, std::string email, int alt_name)
{
    return make_certificate(message, pass, common_name,
                            {{"countryName", country},
                             {"stateOrProvinceName", state},
                             {"localityName", locality},
                             {"organizationName", organisation},
                             {"organizationalUnitName", unit},
                             {"emailAddress", email},
                             {"commonName", common_name}},
                            alt_name != 0, false);
}

// Builds a client key and certificate, signs it with the named CA and packs both as PKCS#12. It
// writes no files. The two output strings are touched only after every step has succeeded, so on 0
// they are as the caller left them.
int APP_ssl_build_client_pkcs12(std::string* message, const std::string& ca_cert_file,
                                const std::string& ca_key_file, const std::string& ca_pass,
                                const std::string& export_password, const std::string& common_name,
                                const std::string& unit, const std::string& email,
                                std::string* serial_text, std::string* p12)
{
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return 0;
    };
    Ptr<EVP_PKEY> key = new_rsa_key(2048);
    if (!key) return fail("unable to generate RSA key");
    Ptr<X509_NAME> name = make_name({{"organizationalUnitName", unit}, {"emailAddress", email}, {"commonName", common_name}});
    if (!name) return fail("unable to add subjectName into Certificate Request");
    // The CA files are names inside CONF, never paths.
    if (!qor::path_component_is_safe(ca_cert_file)) return fail("unable to read certificate from CA (MASTER-CA.cer)");
    Ptr<X509> ca = read_cert_file(conf_path(ca_cert_file));
    if (!ca) return fail("unable to read certificate from CA (MASTER-CA.cer)");
    Ptr<X509> cert = new_cert(X509_get_subject_name(ca.get()), name.get(), key.get(), kTenYears);
    if (!cert) return fail("unable to build X.509 object");
    Ptr<EVP_PKEY> ca_key;
    // A refused name leaves the key null, so it ends in the same error as a key that cannot be
    // read or does not match the CA.
    if (qor::path_component_is_safe(ca_key_file)) ca_key = read_key_file(conf_path(ca_key_file), ca_pass);
    if (!ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1)
        return fail("unable to read private key from CA (MASTER-CA.key)");
    if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) return fail("unable to build X.509 object");
    std::string serial;
    UTL_ssl_get_cert_serial(cert.get(), &serial);

    const std::string friendly = common_name + "'s certificate";
    // The null means that the CA certificate is not part of the bundle. The zeros choose the
    // library's default ciphers, iteration counts and key type.
    Ptr<PKCS12> pkcs(PKCS12_create(export_password.c_str(), friendly.c_str(), key.get(), cert.get(), nullptr,
                                   0, 0, 0, 0, 0));
    if (!pkcs) return fail("unable to build PKCS#12 object");
    // The first call only measures the length. The second one writes and moves its pointer past
    // the end, which is why it gets the separate variable `out`; a different length counts as a
    // failure.
    int len = i2d_PKCS12(pkcs.get(), nullptr);
    if (len <= 0) return fail("unable to build PKCS#12 object");
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_PKCS12(pkcs.get(), &out) != len) return fail("unable to build PKCS#12 object");
    // The serial is appended to the caller's text, whereas the bundle replaces what was in `p12`.
    if (serial_text) *serial_text += serial;
    if (p12) *p12 = std::move(der);
    return 1;
}

// Builds the bundle and leaves it as info.p12 in the account's home folder, readable by the owner
// only. The 1 speaks for the building of the certificate; the account lookup and the storing do
// not change it.
int UTL_ssl_make_client_certificate(std::string* message, std::string ca_cert_file, std::string ca_key_file,
                                    std::string ca_pass, std::string export_password, std::string common_name,
                                    std::string unit, std::string email, std::string* serial_text,
                                    std::string user, std::string domain)
{
    std::string p12;
    if (!APP_ssl_build_client_pkcs12(message, ca_cert_file, ca_key_file, ca_pass, export_password, common_name,
                                     unit, email, serial_text, &p12))
        return 0;
    AccountRecord record;
    if (APP_is_user_present(domain, user, &record, 0) == 1) {
        // The home folder comes from the record that the lookup filled; without one there is no
        // place to store the bundle.
        auto home = record.find("HOMEPATH");
        if (home != record.end() && !home->second.empty())
            UTL_fs_write_to_file(p12, home->second + "/info.p12", 0600);
    }
    return 1;
}

// Appends the serial as upper-case hex pairs joined by "-": the bytes 0x0A 0xFF give "0A-FF". A
// 16-byte serial from set_random_serial gives 47 characters. On 0 the text is unchanged.
int UTL_ssl_get_cert_serial(const X509* cert, std::string* text)
{
    if (!cert || !text) return 0;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial) return 0;
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    // At most the first 128 bytes are shown, which bounds the text for certificates from
    // elsewhere.
    int length = std::min(ASN1_STRING_length(serial), 128);
    if (!data || length <= 0) return 0;
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (i) out += '-';
        out += hex[data[i] >> 4];
        out += hex[data[i] & 0x0F];
    }
    *text += out;
    return 1;
}

// Reads a key with its pass phrase and writes it again without one. Both paths are used as given,
// not looked up in CONF. A wrong pass phrase ends at the read, before the output file is touched.
int RipRsaPrivateKeyPass(std::string* message, std::string pass, std::string key_file, std::string output_file)
{
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return 0;
    };
    Ptr<BIO> mem(BIO_new(BIO_s_mem()));
    if (!mem) return fail("RipRsaPrivateKeyPass BIO_new failed");
    Ptr<EVP_PKEY> key = read_key_file(key_file, pass);
    if (!key) return fail("RipRsaPrivateKeyPass PEM_read_bio_PrivateKey failed");
    // The null cipher means that the key is written in clear, hence the owner-only mode of the
    // file below.
    if (PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("RipRsaPrivateKeyPass PEM_write_PrivateKey failed");
    if (!UTL_fs_write_to_file(bio_text(mem.get()), output_file, 0600))
        return fail("RipRsaPrivateKeyPass _wfopen_s failed");
    return 1;
}

void APP_config_write_master_ca(const std::string& conf_folder)
{
    // APP_make_master_ca always works in the current CONF folder, so a call for any other folder
    // must do nothing instead of creating the pair in the wrong place.
    if (conf_folder != APP_folder("CONF")) return;
    std::string message;
    APP_make_master_ca(&message);
}

// Sets the four TLS file settings for the primary domain and first makes a certificate when the
// store has none. An empty pass phrase is used, so the new key can be loaded without asking for
// one.
void APP_config_primary_domain_certificates(const std::string& primary_domain)
{
    std::string crt = APP_get_cert_path(primary_domain, kCertCrt);
    std::string key = APP_get_cert_path(primary_domain, kCertKey);
    std::string chn = APP_get_cert_path(primary_domain, kCertChn);
    std::string pwd = APP_get_cert_path(primary_domain, kCertPwd);
    // One existing file of the two is enough to prevent the creation, so a key or certificate put
    // there by the administrator is not overwritten. When the creation fails, both paths become
    // empty and the settings below name no certificate.
    if (!crt.empty() && !UTL_fs_file_exists(crt) && !UTL_fs_file_exists(key)) {
        std::string message;
        if (!UTL_ssl_make_certificate(&message, "", primary_domain, "US", "CALIFORNIA", "SAN FRANCISCO", "", "",
                                      s_conf_smtp_postmaster.get(), 0))
            crt.clear(), key.clear();
    }
    // The chain and pass-phrase paths are kept even while their files are
    // missing: the TLS set-up looks for them at every use, so a chain the
    // administrator adds later is served without a reload.
    s_tls_crt_file = crt;
    s_tls_key_file = key;
    s_tls_chn_file = chn;
    s_tls_pwd_file = pwd;
}
