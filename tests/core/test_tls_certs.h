/*
 * Builds throwaway X.509 certificates in memory and connects two TLS endpoints inside one process,
 * so tests need neither certificate files nor a network. make_cert produces a key with its
 * certificate, and a Cert made earlier can be passed back in as issuer to form a chain. cert_pem
 * and key_pem turn the two halves into PEM text. Pair loads one Cert into its server side, and its
 * handshake method has to be run before data can be exchanged.
 */
#pragma once
// Test certificates made in memory: a key and a certificate with chosen
// commonName entries and subjectAltName DNS entries, self-signed or signed
// by another certificate's key; and a pair of TLS endpoints on a socket pair.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

namespace tls_test {

// Both pointers carry the matching OpenSSL free function as deleter. Copies of a Cert share the
// objects, which are freed with the last copy.
struct Cert {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
};

inline Cert make_cert(const std::vector<std::string>& common_names, const std::vector<std::string>& dns_names,
                      const Cert* issuer = nullptr, bool is_ca = false)
{
    Cert c;
    c.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    c.cert.reset(X509_new(), X509_free);
    X509* x = c.cert.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    // One counter serves the whole program, so certificates from the same issuer get different
    // serials, starting at 1001. It is a plain long, so calls belong on one thread at a time.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    // Valid from one minute ago until 86400 seconds, one day, from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, c.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& cn : common_names)
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                   -1, 0);
    // Must follow the loop above: a self-signed certificate copies its own subject as issuer, and
    // the names have to be in it by then.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    auto add = [&](int nid, const std::string& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // A value OpenSSL cannot parse gives null, and the certificate is then made without that
        // extension. X509_add_ext stores a copy, so ext is freed here.
        if (ext) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    if (!dns_names.empty()) {
        std::string san;
        // {"a.test", "b.test"} becomes "DNS:a.test,DNS:b.test".
        for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        add(NID_subject_alt_name, san);
    }
    if (is_ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers the names, dates and extensions set above.
    X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
    return c;
}

inline std::string cert_pem(const Cert& c)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // `data` points into the BIO's own memory, so the bytes are copied before BIO_free.
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// The key as traditional PEM, encrypted with DES-EDE3-CBC when `pass` is given.
inline std::string key_pem(const Cert& c, const std::string& pass = "")
{
    BIO* b = BIO_new(BIO_s_mem());
    if (pass.empty())
        PEM_write_bio_PrivateKey_traditional(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey_traditional(b, c.key.get(), EVP_des_ede3_cbc(),
                                             reinterpret_cast<const unsigned char*>(pass.data()),
                                             static_cast<int>(pass.size()), nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// A client and a server TLS object on the two ends of a non-blocking socket
// pair; the handshake is not run.
struct Pair {
    SSL_CTX* server_ctx = nullptr;
    SSL_CTX* client_ctx = nullptr;
    SSL* server = nullptr;
    SSL* client = nullptr;
    int fds[2] = {-1, -1};

    explicit Pair(const Cert& c)
    {
        server_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(server_ctx, c.cert.get());
        SSL_CTX_use_PrivateKey(server_ctx, c.key.get());
        client_ctx = SSL_CTX_new(TLS_client_method());
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        // One thread drives both ends, so a blocking read on one would wait for ever for the
        // other.
        for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        server = SSL_new(server_ctx);
        client = SSL_new(client_ctx);
        SSL_set_fd(server, fds[0]);
        SSL_set_fd(client, fds[1]);
        // SSL_write may then report part of the data as written, and a retry may pass the same
        // bytes from another address.
        SSL_set_mode(server, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_mode(client, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
    }
    ~Pair()
    {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(server_ctx);
        SSL_CTX_free(client_ctx);
        // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves both open
        // and they are closed here.
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Runs both handshakes in turn (one thread); true when both completed.
    bool handshake()
    {
        bool s_done = false, c_done = false;
        // The client moves first because it sends the opening message. Wanting to read or write
        // just means waiting for the other side's turn; another error ends the attempt, and 2000
        // rounds bound the loop.
        for (int i = 0; i < 2000 && !(s_done && c_done); ++i) {
            if (!c_done) {
                int r = SSL_do_handshake(client);
                if (r == 1) c_done = true;
                else if (int e = SSL_get_error(client, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return false;
            }
            if (!s_done) {
                int r = SSL_do_handshake(server);
                if (r == 1) s_done = true;
                else if (int e = SSL_get_error(server, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return false;
            }
        }
        return s_done && c_done;
    }
};

} // namespace tls_test
