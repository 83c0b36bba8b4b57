// Server contexts, pass phrases, the server-name switch and client
// certificates, over real handshakes on socket pairs.
#include "config/Tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/AppState.h"
#include "config/CertAuthority.h"
#include "config/CertStore.h"
#include "config/ConfigLoad.h"
#include "config/PasswordCipher.h"
#include "core/test_tls_certs.h"

namespace {

// Old content is replaced. The temporary stream closes at the end of the statement, so the text is
// in the file before the next call reads it.
void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string common_name_of(X509* cert)
{
    // A handshake that stopped before the client got a certificate leads here with null and gives
    // an empty name, which matches no expected one.
    if (cert == nullptr) return {};
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

struct Outcome {
    bool ok = false;
    std::string server_cn;  // the certificate the client was shown
    long verify = -1;       // the server's verdict on the client certificate
    // Needed beside verify: OpenSSL also reports X509_V_OK when the peer sent no certificate, so
    // the verdict means something only when this is true.
    bool client_cert_seen = false;
};

// One handshake between a server on `ctx` and a client that asks for `sni`
// and presents `client` (when given).
Outcome handshake(SSL_CTX* ctx, const char* sni, const tls_test::Cert* client = nullptr)
{
    Outcome out;
    // A fresh client context does not verify the server, so certificates of the test authority are
    // accepted and a failure points at the server's side or the client certificate.
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    if (client) {
        SSL_CTX_use_certificate(cctx, client->cert.get());
        SSL_CTX_use_PrivateKey(cctx, client->key.get());
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // Both ends run on this one thread. With blocking sockets the first handshake call would wait
    // for an answer that the other end never gets a turn to send.
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* s = SSL_new(ctx);
    SSL* c = SSL_new(cctx);
    SSL_set_fd(s, fds[0]);
    SSL_set_fd(c, fds[1]);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    if (sni) SSL_set_tlsext_host_name(c, sni);
    bool sd = false, cd = false, failed = false;
    // The two ends take turns. WANT_READ and WANT_WRITE just mean waiting for the peer, while
    // another error ends the loop; the limit of 5000 rounds stops a handshake that makes no
    // progress.
    for (int i = 0; i < 5000 && !(sd && cd) && !failed; ++i) {
        if (!cd) {
            int r = SSL_do_handshake(c);
            int e = SSL_get_error(c, r);
            if (r == 1) cd = true;
            else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
        }
        if (!sd) {
            int r = SSL_do_handshake(s);
            int e = SSL_get_error(s, r);
            if (r == 1) sd = true;
            else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
        }
    }
    // TLS 1.3: the server's verdict on the client certificate reaches the
    // client with its first read.
    if (sd && cd) {
        char b[8];
        SSL_write(s, "x", 1);
        int r = SSL_read(c, b, sizeof b);
        // The result stays false unless both ends finished and the one byte arrived, so a client
        // that believed itself done but was then refused does not count as a success.
        out.ok = r == 1;
    }
    // The get1 call returns a reference of its own, which has to be freed here; X509_free accepts
    // the null of a handshake without a certificate.
    X509* peer = SSL_get1_peer_certificate(c);
    out.server_cn = common_name_of(peer);
    X509_free(peer);
    X509* cpeer = SSL_get1_peer_certificate(s);
    out.client_cert_seen = cpeer != nullptr;
    X509_free(cpeer);
    out.verify = SSL_get_verify_result(s);
    // This gives back the session's own reference to ctx. The caller still owns the context and
    // may run more handshakes on it.
    SSL_free(s);
    SSL_free(c);
    SSL_CTX_free(cctx);
    ::close(fds[0]);
    ::close(fds[1]);
    // OpenSSL keeps its errors in a queue per thread. Leftovers of a handshake that was meant to
    // fail could make a later SSL_get_error report a failure that did not happen.
    ERR_clear_error();
    return out;
}

// A data root with the certificate authority and the primary domain's
// certificate, made once (the master key takes a while).
struct TlsEnv {
    std::string root, conf, store;
    // The order matters: the certificate steps are given no folder, so the directories and the
    // folder map must be in place before them, and the installation secrets are set up before any
    // certificate is made.
    TlsEnv()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qor-tls-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        conf = root + "/CONFIGS";
        store = conf + "/CERTSTORE";
        std::filesystem::create_directories(store);
        cmap_folders.replace({{"CONF", conf}, {"ROOT", root}, {"CERTSTORE", store}});
        EXPECT_EQ(APP_init_installation_secrets(conf), 1);
        s_conf_smtp_postmaster = "postmaster@mail.example.org";
        APP_init_cert_store();
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "mail.example.org"}});
        APP_config_primary_domain_certificates("mail.example.org");
        UTL_tls_thread_setup();
    }
    ~TlsEnv()
    {
        UTL_tls_thread_cleanup();
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

class TlsContext : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env = new TlsEnv(); }
    static void TearDownTestSuite()
    {
        delete env;
        env = nullptr;
    }
    // The environment is shared by the suite but the tests change global state: one points the
    // certificate paths at other files, another loads a different primary domain. Setting the maps
    // and the primary certificate again keeps the tests independent of their order.
    void SetUp() override
    {
        cmap_folders.replace({{"CONF", env->conf}, {"ROOT", env->root}, {"CERTSTORE", env->store}});
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "mail.example.org"}});
        APP_config_primary_domain_certificates("mail.example.org");
    }
    static TlsEnv* env;
    // Makes the store files of `name` (key under `pass` when given).
    static void make_store_cert(const std::string& name, const std::string& pass = "")
    {
        std::string message;
        // A failed ASSERT leaves just this helper. The test is marked as failed, but its remaining
        // lines still run.
        ASSERT_EQ(UTL_ssl_make_certificate(&message, pass, name, "US", "", "", "", "", "", 1), 1) << message;
    }
};
TlsEnv* TlsContext::env = nullptr;

} // namespace

TEST(TlsPassPhrase, StoredCallbackCopiesWhatFits)
{
    // The result counts the characters without the ending zero, and 0 means no pass phrase. The
    // size must hold both: "secret" fits in 7, while 6 gives 0 and not a shortened text.
    struct Row {
        std::string pass;
        int size;
        bool buffer;
        int result;
    } rows[] = {
        {"secret", 64, true, 6},
        {"secret", 7, true, 6},                   // exactly the text and its end
        {"secret", 6, true, 0},                   // no room for the end
        {"", 64, true, 0},                        // nothing to give: the library must not prompt
        {std::string(31, 'p'), 64, true, 31},
        {std::string(32, 'p'), 64, true, 0},      // longer than a pass phrase may be
        {"secret", 64, false, 6},
    };
    for (const Row& r : rows) {
        char buf[64];
        // The filler makes sure that the ending zero found by the comparison below was written by
        // the callback and was not there already.
        std::memset(buf, 'z', sizeof buf);
        int n = UTL_tls_stored_passphrase_cb(r.buffer ? buf : nullptr, r.size, 0, const_cast<std::string*>(&r.pass));
        EXPECT_EQ(n, r.result) << r.pass << " " << r.size;
        // The row without a buffer still reports the length 6, but there is no text to compare.
        if (n > 0 && r.buffer) {
            EXPECT_EQ(std::string(buf), r.pass);
        }
    }
    char buf[16];
    EXPECT_EQ(UTL_tls_stored_passphrase_cb(buf, sizeof buf, 0, nullptr), 0);
}

TEST_F(TlsContext, PassPhraseFilesAreDecipheredWhenRead)
{
    const std::string path = env->store + "/pp.pwd";
    std::string shadow;
    ASSERT_EQ(APP_encrypt_password("open sesame", &shadow), 1);
    write_file(path, shadow);
    EXPECT_EQ(APP_tls_read_pass_phrase_file(path), "open sesame");
    char buf[64];
    // The callback gets the path as its user data and does the reading itself; 11 is the length of
    // "open sesame" without the ending zero.
    EXPECT_EQ(UTL_tls_passphrase_file_cb(buf, sizeof buf, 0, const_cast<std::string*>(&path)), 11);
    EXPECT_STREQ(buf, "open sesame");

    // An older file with the pass phrase itself.
    write_file(path, "plain-words\r\n");
    // The line break is not part of the pass phrase: 13 bytes in the file give 11 characters.
    EXPECT_EQ(APP_tls_read_pass_phrase_file(path), "plain-words");
    // 32 bytes or more give no pass phrase.
    ASSERT_EQ(APP_encrypt_password(std::string(32, 'x'), &shadow), 1);
    write_file(path, shadow);
    EXPECT_EQ(UTL_tls_passphrase_file_cb(buf, sizeof buf, 0, const_cast<std::string*>(&path)), 0);
    // No buffer, no path, no file.
    EXPECT_EQ(UTL_tls_passphrase_file_cb(nullptr, 64, 0, const_cast<std::string*>(&path)), 0);
    EXPECT_EQ(UTL_tls_passphrase_file_cb(buf, sizeof buf, 0, nullptr), 0);
    const std::string missing = env->store + "/none.pwd";
    EXPECT_EQ(UTL_tls_passphrase_file_cb(buf, sizeof buf, 0, const_cast<std::string*>(&missing)), 0);
    EXPECT_EQ(APP_tls_read_pass_phrase_file(missing), "");
}

TEST_F(TlsContext, ContextsAreBuiltOnceAndAgainWhenTheirFilesChange)
{
    // Both calls return the same context, yet each hands out a reference of its own, which is why
    // a and b are both freed at the end.
    SSL_CTX* a = APP_tls_server_context(kTlsServerPlain);
    SSL_CTX* b = APP_tls_server_context(kTlsServerPlain);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(a), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(a), SSL_VERIFY_NONE);
    EXPECT_NE(SSL_CTX_get_options(a) & SSL_OP_ALL, 0u);
    // No anonymous or null suite is on offer; every suite is AEAD with a
    // forward-secret key exchange (TLS 1.3 suites name no exchange).
    SSL* probe = SSL_new(a);
    // The get1 call returns a new list whose entries still belong to the library, so the list
    // alone is freed below, and not its ciphers.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(probe);
    int tls12 = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << SSL_CIPHER_get_name(c);
        EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_undef) << SSL_CIPHER_get_name(c);
        EXPECT_EQ(SSL_CIPHER_is_aead(c), 1) << SSL_CIPHER_get_name(c);
        const int kx = SSL_CIPHER_get_kx_nid(c);
        EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_any) << SSL_CIPHER_get_name(c);
        if (kx != NID_kx_any) ++tls12;
    }
    // Suites that name an exchange are counted because an offer of TLS 1.3 suites alone would pass
    // the loop above and still leave TLS 1.2 clients without a match.
    EXPECT_GT(tls12, 0);
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(probe);

    SSL_CTX* c = APP_tls_server_context(kTlsServerClientCert);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT is absent: a client is asked for a certificate but may go on
    // without one. One that it does present has to pass the check.
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    EXPECT_EQ(SSL_CTX_get_verify_depth(c), 9);
    SSL_CTX_free(c);

    // A new certificate for the domain (the console's rebuild): the next use
    // serves it; a session holding the old context keeps it working.
    EXPECT_EQ(handshake(a, nullptr).server_cn, "mail.example.org");
    make_store_cert("mail.example.org");
    SSL_CTX* d = APP_tls_server_context(kTlsServerPlain);
    ASSERT_NE(d, nullptr);
    // The old context is still referenced here, so its address cannot have been used again and
    // different pointers do mean different contexts.
    EXPECT_NE(d, a);
    EXPECT_TRUE(handshake(a, nullptr).ok);
    EXPECT_TRUE(handshake(d, nullptr).ok);
    SSL_CTX_free(a);
    SSL_CTX_free(b);
    SSL_CTX_free(d);
}

TEST_F(TlsContext, BrokenFilesGiveTheirNoticeKeys)
{
    make_store_cert("locked.example.org", "right pass");
    const std::string base = env->store + "/locked.example.org";
    // The context is built from these global paths at the time of the call, so pointing them at
    // another set of files is enough to change what is served.
    s_tls_crt_file = base + ".crt";
    s_tls_key_file = base + ".key";
    s_tls_chn_file = "";
    s_tls_pwd_file = base + ".pwd";
    std::string key;
    SSL_CTX* ok = APP_tls_server_context(kTlsServerPlain, &key);
    ASSERT_NE(ok, nullptr) << key;
    EXPECT_EQ(APP_tls_can_offer(), 1);
    SSL_CTX_free(ok);

    std::string shadow;
    ASSERT_EQ(APP_encrypt_password("wrong pass", &shadow), 1);
    write_file(base + ".pwd", shadow);
    // The wrong pass phrase is properly enciphered, so reading the .pwd file works and it is the
    // opening of the key that fails.
    EXPECT_EQ(APP_tls_server_context(kTlsServerPlain, &key), nullptr);
    EXPECT_EQ(key, "14");
    // The certificate, key and pass phrase files all exist at this point, so the answer depends on
    // whether a context can be built and not on the files being there.
    EXPECT_EQ(APP_tls_can_offer(), 0);

    std::filesystem::remove(base + ".pwd");  // an encrypted key without its pass phrase
    EXPECT_EQ(APP_tls_server_context(kTlsServerPlain, &key), nullptr);
    EXPECT_EQ(key, "14");

    s_tls_crt_file = base + ".missing";
    // The pass phrase file is still missing from the step before. Getting 13 and not 14 shows that
    // the certificate is dealt with before the key.
    EXPECT_EQ(APP_tls_server_context(kTlsServerPlain, &key), nullptr);
    EXPECT_EQ(key, "13");
    s_tls_crt_file = "";
    EXPECT_EQ(APP_tls_can_offer(), 0);
}

TEST_F(TlsContext, ServerNamePicksAStoreCertificateOrKeepsThePrimary)
{
    make_store_cert("other.example.net");
    make_store_cert("*.wild.example.com");      // stored as wild.example.com
    make_store_cert("bad.example.net", "pass");
    std::filesystem::remove(env->store + "/bad.example.net.pwd");  // its key cannot be opened
    SSL_CTX* ctx = APP_tls_server_context(kTlsServerPlain);
    ASSERT_NE(ctx, nullptr);
    // Letter case does not matter for a match. A name that is unknown, contains a path separator
    // or belongs to a certificate whose key cannot be opened falls back to the primary
    // certificate; the handshake itself still succeeds.
    struct Row {
        const char* sni;
        const char* shown;
    } rows[] = {
        {nullptr, "mail.example.org"},
        {"other.example.net", "other.example.net"},
        {"OTHER.Example.NET", "other.example.net"},
        {"MAIL.EXAMPLE.ORG", "mail.example.org"},
        {"unknown.example.net", "mail.example.org"},
        {"../CONFIGS/MASTER-CA", "mail.example.org"},
        {"a/b", "mail.example.org"},
        {"wild.example.com", "*.wild.example.com"},
        {"bad.example.net", "mail.example.org"},
    };
    // The rows share one context on purpose: a switch made for one session must not stick, since
    // rows that expect the primary certificate follow rows that switched.
    for (const Row& r : rows) {
        Outcome o = handshake(ctx, r.sni);
        EXPECT_TRUE(o.ok) << (r.sni ? r.sni : "(none)");
        EXPECT_EQ(o.server_cn, r.shown) << (r.sni ? r.sni : "(none)");
    }
    SSL_CTX_free(ctx);
}

TEST_F(TlsContext, ClientCertificatesAreCheckedAgainstTheClientCaOnly)
{
    // A certificate of the client-certificate CA, as the console issues it.
    std::string message, serial, p12;
    ASSERT_EQ(APP_ssl_build_client_pkcs12(&message, "OWN-CA.cer", "OWN-CA.key", s_own_ca_key_pass.get(), "export",
                                          "Some User", "", "user@mail.example.org", &serial, &p12),
              1)
        << message;
    // d2i_PKCS12 moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(p12.data());
    PKCS12* pk = d2i_PKCS12(nullptr, &der, static_cast<long>(p12.size()));
    ASSERT_NE(pk, nullptr);
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    ASSERT_EQ(PKCS12_parse(pk, "export", &pkey, &cert, nullptr), 1);
    // The parsed key and certificate are objects of their own and outlive the bundle; they are
    // handed to issued below, which frees them.
    PKCS12_free(pk);
    tls_test::Cert issued;
    issued.key.reset(pkey, EVP_PKEY_free);
    issued.cert.reset(cert, X509_free);

    SSL_CTX* ctx = APP_tls_server_context(kTlsServerClientCert);
    ASSERT_NE(ctx, nullptr);
    Outcome none = handshake(ctx, nullptr);
    EXPECT_TRUE(none.ok);
    EXPECT_FALSE(none.client_cert_seen);

    Outcome good = handshake(ctx, nullptr, &issued);
    EXPECT_TRUE(good.ok);
    EXPECT_TRUE(good.client_cert_seen);
    EXPECT_EQ(good.verify, X509_V_OK);

    // It bears the same common name as the issued certificate, so the refusal has to come from the
    // issuer check and not from the name.
    auto stranger = tls_test::make_cert({"Some User"}, {});
    EXPECT_FALSE(handshake(ctx, nullptr, &stranger).ok);

    // The same after a switch to a store certificate by server name.
    make_store_cert("other.example.net");
    // Changing the certificate in the middle of a handshake must keep the client check: the issued
    // certificate still passes and the stranger is still refused.
    Outcome switched = handshake(ctx, "other.example.net", &issued);
    EXPECT_TRUE(switched.ok);
    EXPECT_EQ(switched.server_cn, "other.example.net");
    EXPECT_EQ(switched.verify, X509_V_OK);
    EXPECT_FALSE(handshake(ctx, "other.example.net", &stranger).ok);
    SSL_CTX_free(ctx);

    // The plain (SMTP) context asks for no certificate.
    SSL_CTX* plain = APP_tls_server_context(kTlsServerPlain);
    // The client has a certificate ready, but a client sends one only on request. So the stranger
    // gets through and the server sees nothing.
    Outcome smtp = handshake(plain, nullptr, &stranger);
    EXPECT_TRUE(smtp.ok);
    EXPECT_FALSE(smtp.client_cert_seen);
    SSL_CTX_free(plain);
}

TEST_F(TlsContext, TheLoaderMakesThePrimaryCertificateThroughTheRegisteredSteps)
{
    // Registered services are cleared first, so what the load does about certificates comes from
    // the steps registered on the next line.
    APP_config_reset_services();
    APP_register_tls_config_steps();
    write_file(env->conf + "/config.ini",
               "# THIS FILE IS STORED IN UTF8 NO BOM\r\nSMTP_PRIMARY_DOMAIN=fresh.example.org\r\n");
    APP_load_config_ini();
    EXPECT_TRUE(std::filesystem::exists(env->store + "/fresh.example.org.crt"));
    EXPECT_EQ(s_tls_crt_file.get(), env->store + "/fresh.example.org.crt");
    EXPECT_EQ(s_tls_key_file.get(), env->store + "/fresh.example.org.key");
    // The chain path is set although no such file exists yet: the length below is 0 at first, and
    // copy_file would fail on an existing target.
    EXPECT_EQ(s_tls_chn_file.get(), env->store + "/fresh.example.org.chn");
    EXPECT_EQ(APP_tls_can_offer(), 1);

    // A chain the administrator adds afterwards is served without a reload.
    auto chain_length = [] {
        // The context is asked for anew on each call, which is how a changed file gets noticed. A
        // failed build gives -1, to keep it apart from the 0 of an empty chain.
        SSL_CTX* ctx = APP_tls_server_context(kTlsServerPlain);
        if (ctx == nullptr) return -1;
        STACK_OF(X509)* chain = nullptr;
        SSL_CTX_get0_chain_certs(ctx, &chain);
        // The chain is borrowed from the context, so it has to be counted before the context is
        // freed.
        int n = chain == nullptr ? 0 : sk_X509_num(chain);
        SSL_CTX_free(ctx);
        return n;
    };
    EXPECT_EQ(chain_length(), 0);
    // The authority's own certificate serves as chain content here; one certificate in the file
    // takes the length from 0 to 1.
    std::filesystem::copy_file(env->conf + "/MASTER-CA.cer", env->store + "/fresh.example.org.chn");
    EXPECT_EQ(chain_length(), 1);
    std::filesystem::remove(env->store + "/fresh.example.org.chn");
    APP_config_reset_services();
}
