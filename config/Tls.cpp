// TLS support: server contexts built once per certificate, the pass-phrase
// callbacks, the server-name callback and the loader's certificate steps.
#include "config/Tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/AppState.h"
#include "config/CertAuthority.h"
#include "config/CertStore.h"
#include "config/ConfigLoad.h"
#include "config/PasswordCipher.h"
#include "core/FileSystem.h"
#include "core/TextFile.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"

namespace {

// TLS 1.2: only forward-secret key exchange (ECDHE, DHE) with AEAD
// ciphers (AES-GCM, ChaCha20-Poly1305); no CBC suite, no static RSA key
// exchange, nothing anonymous. TLS 1.3 suites are the library's own, all
// of them AEAD and forward secret.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kSessionIdContext = "QorMailServer";
constexpr int kClientCertVerifyDepth = 9;

std::atomic<int> g_setup{0};

// What a context was built from: existence, identity, size and time of each
// file. A rewrite through a temporary file changes the inode, an edit in
// place the time or the size.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path)
{
    FileStamp s;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

struct ContextFiles {
    std::string crt, key, chn, pwd, client_ca;
    std::vector<FileStamp> stamps() const
    {
        return {stamp_of(crt), stamp_of(key), stamp_of(chn), stamp_of(pwd), stamp_of(client_ca)};
    }
    std::string cache_key(int kind) const
    {
        return std::to_string(kind) + '\n' + crt + '\n' + key + '\n' + chn + '\n' + pwd + '\n' + client_ca;
    }
};

struct CachedContext {
    SSL_CTX* ctx = nullptr;  // null: the build failed (kept so that it is not retried until a file changes)
    std::string error_key;
    std::vector<FileStamp> stamps;
};

// Lives as long as the process: sessions and detached threads may still
// hold and look up contexts while static objects are destroyed at exit.
struct ContextCache {
    std::mutex mu;
    std::map<std::string, CachedContext> entries;
};
ContextCache& cache()
{
    static ContextCache* c = new ContextCache;
    return *c;
}

std::string client_ca_file()
{
    std::string conf = APP_folder("CONF");
    return conf.empty() ? std::string() : conf + "/OWN-CA-CHAIN.crt";
}

// Adds every certificate of a PEM file to the context's chain. False when
// the file cannot be read or holds no certificate.
bool add_chain_file(SSL_CTX* ctx, const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return false;
    int added = 0;
    bool ok = true;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, cert) != 1) {
            X509_free(cert);
            ok = false;
            break;
        }
        ++added;
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as an error
    return ok && added > 0;
}

SSL_CTX* build_context(const ContextFiles& f, int kind, std::string* error_key)
{
    error_key->clear();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    auto fail = [&](const char* key) -> SSL_CTX* {
        *error_key = key;
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    };
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("");
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kSessionIdContext),
                                   static_cast<unsigned>(std::strlen(kSessionIdContext)));

    // The certificate (a file holding the leaf and its intermediates is
    // taken whole), then the administrator's chain file. The chain is sent
    // to clients; it is never trusted for verifying them.
    if (f.crt.empty() || SSL_CTX_use_certificate_chain_file(ctx, f.crt.c_str()) != 1) return fail("13");
    if (!f.chn.empty() && UTL_fs_file_exists(f.chn) && !add_chain_file(ctx, f.chn)) return fail("");

    // The key, with its own pass phrase handed over for this load only.
    std::string pass;
    if (!f.pwd.empty()) pass = APP_tls_read_pass_phrase_file(f.pwd);
    SSL_CTX_set_default_passwd_cb(ctx, UTL_tls_stored_passphrase_cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass);
    const bool key_ok = !f.key.empty() && SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!key_ok) return fail("14");

    if (kind == kTlsServerClientCert) {
        // Client certificates are checked against the client-certificate
        // CA chain and nothing else (no default paths, no server chain).
        if (!f.client_ca.empty()) {
            SSL_CTX_load_verify_locations(ctx, f.client_ca.c_str(), nullptr);
            if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(f.client_ca.c_str()))
                SSL_CTX_set_client_CA_list(ctx, names);
            ERR_clear_error();
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, APP_ssl_verify_callback);
        SSL_CTX_set_verify_depth(ctx, kClientCertVerifyDepth);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, UTL_tls_servername_cb);
    SSL_CTX_set_tlsext_servername_arg(ctx, reinterpret_cast<void*>(static_cast<intptr_t>(kind)));
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return fail("");
    // Parameters for the DHE suites, sized to the certificate's key.
    SSL_CTX_set_dh_auto(ctx, 1);
    return ctx;
}

// The cached context for these files, built again when a file changed. A
// new reference, or null with *error_key set.
SSL_CTX* cached_context(const ContextFiles& f, int kind, std::string* error_key)
{
    std::string ignored;
    if (error_key == nullptr) error_key = &ignored;
    const std::string key = f.cache_key(kind);
    std::vector<FileStamp> now = f.stamps();
    ContextCache& c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end() && it->second.stamps == now) {
        *error_key = it->second.error_key;
        if (it->second.ctx != nullptr) SSL_CTX_up_ref(it->second.ctx);
        return it->second.ctx;
    }
    CachedContext entry;
    entry.ctx = build_context(f, kind, &entry.error_key);
    // Files that changed while they were read give a mixed build: the next
    // use compares against what was seen before the read and builds again.
    entry.stamps = std::move(now);
    if (it != c.entries.end()) {
        if (it->second.ctx != nullptr) SSL_CTX_free(it->second.ctx);  // sessions keep their own references
        it->second = entry;
    } else {
        c.entries.emplace(key, entry);
    }
    *error_key = entry.error_key;
    if (entry.ctx != nullptr) SSL_CTX_up_ref(entry.ctx);
    return entry.ctx;
}

int copy_pass_phrase(const std::string& pass, char* buffer, int size)
{
    if (pass.empty() || pass.size() > kTlsMaxPassPhrase || size < 0 ||
        static_cast<std::size_t>(size) < pass.size() + 1)
        return 0;
    if (buffer != nullptr) std::memcpy(buffer, pass.c_str(), pass.size() + 1);
    return static_cast<int>(pass.size());
}

} // namespace

// ---- thread set-up ----------------------------------------------------------

int UTL_tls_thread_setup()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    g_setup = 1;
    return 1;
}

int UTL_tls_thread_cleanup()
{
    if (g_setup.exchange(0) == 0) return 0;
    APP_tls_forget_contexts();
    return 1;
}

// ---- pass phrases -----------------------------------------------------------

std::string APP_tls_read_pass_phrase_file(const std::string& path)
{
    std::string text;
    if (path.empty() || !UTL_fs_file_exists(path)) return {};
    if (UTL_fs_read_text_file_uncached(path, text) <= 0) return {};
    std::string clear;
    if (APP_decrypt_password(text, &clear)) {
        OPENSSL_cleanse(text.data(), text.size());
        return clear;
    }
    // An older file holding the pass phrase itself; a line end added by an
    // editor is not part of it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

int UTL_tls_stored_passphrase_cb(char* buffer, int size, int rwflag, void* userdata)
{
    (void)rwflag;
    const auto* pass = static_cast<const std::string*>(userdata);
    return pass == nullptr ? 0 : copy_pass_phrase(*pass, buffer, size);
}

int UTL_tls_passphrase_file_cb(char* buffer, int size, int rwflag, void* userdata)
{
    (void)rwflag;
    const auto* path = static_cast<const std::string*>(userdata);
    if (buffer == nullptr || path == nullptr || !UTL_fs_file_exists(*path)) return 0;
    std::string pass = APP_tls_read_pass_phrase_file(*path);
    int n = copy_pass_phrase(pass, buffer, size);
    OPENSSL_cleanse(pass.data(), pass.size());
    return n;
}

// ---- contexts ---------------------------------------------------------------

SSL_CTX* APP_tls_server_context(int kind, std::string* error_key)
{
    ContextFiles f;
    f.crt = s_tls_crt_file.get();
    f.key = s_tls_key_file.get();
    f.chn = s_tls_chn_file.get();
    f.pwd = s_tls_pwd_file.get();
    if (kind == kTlsServerClientCert) f.client_ca = client_ca_file();
    return cached_context(f, kind, error_key);
}

SSL_CTX* APP_tls_store_context(const std::string& name, int kind)
{
    ContextFiles f;
    f.crt = APP_get_cert_path(name, kCertCrt);
    if (f.crt.empty() || !UTL_fs_file_exists(f.crt)) return nullptr;
    f.key = APP_get_cert_path(name, kCertKey);
    f.chn = APP_get_cert_path(name, kCertChn);
    f.pwd = APP_get_cert_path(name, kCertPwd);
    if (kind == kTlsServerClientCert) f.client_ca = client_ca_file();
    return cached_context(f, kind, nullptr);
}

void APP_tls_forget_contexts()
{
    ContextCache& c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    for (auto& [key, entry] : c.entries)
        if (entry.ctx != nullptr) SSL_CTX_free(entry.ctx);
    c.entries.clear();
}

int APP_tls_can_offer()
{
    if (s_tls_crt_file.empty() || s_tls_key_file.empty()) return 0;
    SSL_CTX* ctx = APP_tls_server_context(kTlsServerPlain, nullptr);
    if (ctx == nullptr) return 0;
    SSL_CTX_free(ctx);
    return 1;
}

int APP_ssl_verify_callback(int ok, X509_STORE_CTX* store)
{
    (void)store;
    return ok;
}

// ---- server name ------------------------------------------------------------

int UTL_tls_servername_cb(SSL* ssl, int* alert, void* arg)
{
    (void)alert;
    try {
        const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (requested == nullptr || *requested == 0) return SSL_TLSEXT_ERR_OK;
        std::string name = qor::ascii_lower(requested);
        if (qor::ascii_iequal(name, APP_config_value("SMTP_PRIMARY_DOMAIN"))) return SSL_TLSEXT_ERR_OK;
        if (UTL_str_has_forbidden_chars(name, 0)) return SSL_TLSEXT_ERR_OK;
        const std::string crt = APP_get_cert_path(name, kCertCrt);
        if (crt.empty() || !UTL_fs_file_exists(crt) || crt == s_tls_crt_file.get()) return SSL_TLSEXT_ERR_OK;
        const int kind = static_cast<int>(reinterpret_cast<intptr_t>(arg));
        if (SSL_CTX* ctx = APP_tls_store_context(name, kind)) {
            SSL_set_SSL_CTX(ssl, ctx);
            SSL_CTX_free(ctx);  // the connection holds its own reference
        }
    } catch (...) {
    }
    ERR_clear_error();
    return SSL_TLSEXT_ERR_OK;
}

// ---- the loader's certificate steps -----------------------------------------

void APP_register_tls_config_steps()
{
    APP_config_register_services([](qor::ConfigServices& cs) {
        cs.write_master_ca = APP_config_write_master_ca;
        cs.primary_domain_certificates = APP_config_primary_domain_certificates;
    });
}
