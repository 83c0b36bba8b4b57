// What an import into the certificate store may keep. See CertificateImport.h.
#include "console/CertificateImport.h"

#include "config/CertStore.h"
#include "config/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace qor::console {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One PEM block as the library read it.
struct Block {
    std::string name, header;
    std::vector<unsigned char> der;
    ~Block() { OPENSSL_cleanse(der.data(), der.size()); }
};

// True when a NUL byte stands inside a PEM block (from a line holding a
// BEGIN to the next END line). The reader ends the line at the NUL and drops
// the rest of it with its line end, so the block it gives is not the one in
// the file and, written again, may not read back as PEM.
bool nul_inside_block(std::string_view data)
{
    if (data.find('\0') == std::string_view::npos) return false;
    bool inside = false;
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        const std::string_view line = data.substr(pos, end - pos);
        if (line.find("-----BEGIN ") != std::string_view::npos) inside = true;
        if (inside && line.find('\0') != std::string_view::npos) return true;
        if (line.starts_with("-----END ")) inside = false;
        pos = end + 1;
    }
    return false;
}

// The PEM blocks of `data` in order; false when a block is damaged.
bool read_blocks(std::string_view data, std::vector<Block>& blocks)
{
    if (data.size() > INT_MAX || nul_inside_block(data)) return false;
    Bio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!in) return false;
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long len = 0;
        if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) break;
        Block& b = blocks.emplace_back();
        b.name = name;
        b.header = header ? header : "";
        b.der.assign(der, der + len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    }
    // The reader ends at the first text that starts no further block; any
    // other error is a block it could not decode.
    const unsigned long e = ERR_peek_last_error();
    const bool clean = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return clean;
}

// `b` written again as PEM into `out` (a memory BIO).
bool write_block(BIO* out, const Block& b)
{
    return PEM_write_bio(out, b.name.c_str(), b.header.c_str(), b.der.data(), static_cast<long>(b.der.size())) > 0;
}

// True when `pem` reads back as exactly the blocks `want`: what is stored is
// what was checked, and the service can read it.
bool reads_back(const std::string& pem, const std::vector<const Block*>& want)
{
    std::vector<Block> back;
    if (!read_blocks(pem, back) || back.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (back[i].name != want[i]->name || back[i].header != want[i]->header || back[i].der != want[i]->der)
            return false;
    return true;
}

std::string bio_text(BIO* bio)
{
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

template <typename T, typename F>
bool parses_whole(const Block& b, F d2i, void (*release)(T*))
{
    const unsigned char* p = b.der.data();
    T* object = d2i(nullptr, &p, static_cast<long>(b.der.size()));
    const bool whole = object && p == b.der.data() + b.der.size();
    if (object) release(object);
    return whole;
}

bool is_certificate(const Block& b)
{
    return (b.name == PEM_STRING_X509 || b.name == PEM_STRING_X509_OLD) && parses_whole<X509>(b, d2i_X509, X509_free);
}

bool is_private_key_block(const Block& b)
{
    static const char* const names[] = {PEM_STRING_PKCS8INF, PEM_STRING_PKCS8, PEM_STRING_RSA, PEM_STRING_ECPRIVATEKEY,
                                        PEM_STRING_DSA};
    for (const char* n : names)
        if (b.name == n) return true;
    return false;
}

// An enciphered key: PKCS #8 ("ENCRYPTED PRIVATE KEY") or a traditional
// block whose headers say so.
bool is_enciphered_key(const Block& b)
{
    if (b.name == PEM_STRING_PKCS8) return parses_whole<X509_SIG>(b, d2i_X509_SIG, X509_SIG_free);
    return b.header.find("Proc-Type: 4,ENCRYPTED") != std::string::npos &&
           b.header.find("DEK-Info:") != std::string::npos;
}

Cert read_certificate_file(const std::string& path)
{
    if (path.empty()) return nullptr;
    Bio in(BIO_new_file(path.c_str(), "r"));
    Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

bool certificates(std::string_view data, std::string& pem, std::string& error)
{
    std::vector<Block> blocks;
    const bool clean = read_blocks(data, blocks);
    Bio out(BIO_new(BIO_s_mem()));
    std::vector<const Block*> kept;
    for (const Block& b : blocks)
        if (is_certificate(b)) {
            if (!out || !write_block(out.get(), b)) {
                error = "The certificate could not be written again";
                return false;
            }
            kept.push_back(&b);
        }
    if (!clean || kept.empty()) {
        error = clean ? "The file holds no PEM certificate" : "The file holds a damaged PEM block";
        return false;
    }
    std::string text = bio_text(out.get());
    if (!reads_back(text, kept)) {
        error = "The certificate could not be written again";
        return false;
    }
    pem = std::move(text);
    return true;
}

bool private_key(std::string_view data, const std::string& pass_phrase, const std::string& certificate_file,
                 std::string& pem, std::string& error)
{
    std::vector<Block> blocks;
    const bool clean = read_blocks(data, blocks);
    const Block* key = nullptr;
    for (const Block& b : blocks)
        if (is_private_key_block(b)) {
            key = &b;
            break;
        }
    if (!clean || !key) {
        error = clean ? "The file holds no PEM private key" : "The file holds a damaged PEM block";
        return false;
    }
    // Kept in memory that is wiped when it is freed.
    Bio out(BIO_new(BIO_s_secmem()));
    if (!out || !write_block(out.get(), *key)) {
        error = "The private key could not be written again";
        return false;
    }
    std::string text = bio_text(out.get());
    if (!reads_back(text, {key})) {
        OPENSSL_cleanse(text.data(), text.size());
        error = "The private key could not be written again";
        return false;
    }
    Pkey loaded(PEM_read_bio_PrivateKey(out.get(), nullptr, UTL_tls_stored_passphrase_cb,
                                        const_cast<std::string*>(&pass_phrase)));
    ERR_clear_error();
    if (loaded) {
        Cert cert = read_certificate_file(certificate_file);
        if (cert && X509_check_private_key(cert.get(), loaded.get()) != 1) {
            ERR_clear_error();
            error = "The private key does not match the domain's certificate";
        }
    } else if (!is_enciphered_key(*key)) {
        error = "The file holds no usable PEM private key";
    }
    if (!error.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
        return false;
    }
    pem = std::move(text);
    return true;
}

}  // namespace

bool APP_cert_import_pem(int kind, std::string_view data, const std::string& pass_phrase,
                         const std::string& certificate_file, std::string& pem, std::string& error)
{
    pem.clear();
    error.clear();
    if (kind == kCertCrt || kind == kCertChn) return certificates(data, pem, error);
    if (kind == kCertKey) return private_key(data, pass_phrase, certificate_file, pem, error);
    error = "This kind of file is not imported";
    return false;
}

}  // namespace qor::console
