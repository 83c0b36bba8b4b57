// Client certificates in the login check: CheckClientCertificate's verdicts
// on a real TLS connection, and the certificate requirements of accounts
// (CERTIFICATE, CERTIFICATE_OR_PASSWORD, CERTIFICATE_AND_PASSWORD, EXTERNAL).
#include "config/AccountIndex.h"
#include "config/AccountRecord.h"
#include "config/CertAuthority.h"
#include "config/PasswordCipher.h"
#include "config/test_accountlookup_root.h"
#include "core/test_tls_certs.h"
#include "delivery/LoginBans.h"
#include "server/AppCmdProcessor.h"
#include "server/Authentication.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Puts test sessions on real TLS connections and checks which certificate and password
// combinations let an account in. The fixture signs a set of client certificates, writes accounts
// that refer to them by serial number, and rebuilds the account index. A ClientCertConnection
// performs the handshake and session() lends its server end to an AppCmdProcessor.
// CheckClientCertificate must then run before AuthUserPass, because it leaves its verdict on the
// session for the login to use. Failed-login counts outlive a session, so the fixture clears them
// around each test.
struct NoListener : SessionListener {
    int RetireSession(AppCmdProcessor*) override { return 1; }
};

// A client certificate carrying an e-mail address, signed by `issuer`.
tls_test::Cert client_cert(const std::string& email, const tls_test::Cert& issuer)
{
    // make_cert has already signed the certificate when it returns. Adding the address changes the
    // signed part, so the certificate is signed again with the issuer's key; otherwise even the
    // right CA would reject it. An empty address skips both steps and leaves a validly signed
    // certificate without an emailAddress.
    tls_test::Cert c = tls_test::make_cert({"client"}, {}, &issuer);
    if (!email.empty()) {
        X509_NAME_add_entry_by_NID(X509_get_subject_name(c.cert.get()), NID_pkcs9_emailAddress, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(email.data()),
                                   static_cast<int>(email.size()), -1, 0);
        X509_sign(c.cert.get(), issuer.key.get(), EVP_sha256());
    }
    return c;
}

// Yields the serial in the text form of UTL_ssl_get_cert_serial. The same form goes into
// CERTIFICATESERIALNO and is compared with the session's s_cert_serial, so the tests depend on no
// particular notation.
std::string serial_of(const tls_test::Cert& c)
{
    std::string s;
    UTL_ssl_get_cert_serial(c.cert.get(), &s);
    return s;
}

// A finished TLS connection whose server end asked for a client
// certificate and checked it against `ca` (the handshake goes on whatever
// the verdict, as the session's contexts do).
struct ClientCertConnection {
    tls_test::Pair pair;
    ClientCertConnection(const tls_test::Cert& server, const tls_test::Cert& ca, const tls_test::Cert* client)
        : pair(server)
    {
        // The trusted CA has to be in the store before the handshake, which is when the client's
        // chain is checked. The store takes its own reference to the certificate.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(pair.server_ctx), ca.cert.get());
        // SSL_VERIFY_PEER without the fail-if-missing flag lets a client with no certificate
        // finish the handshake. The callback's 1 does the same for a certificate that fails
        // verification, so both cases reach CheckClientCertificate.
        SSL_set_verify(pair.server, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        if (client) {
            SSL_use_certificate(pair.client, client->cert.get());
            SSL_use_PrivateKey(pair.client, client->key.get());
        }
        ok = pair.handshake();
    }
    // The initializer runs before the constructor body, so the handshake result assigned there is
    // the value that stays.
    bool ok = false;
};

class AuthCertTest : public ::testing::Test {
protected:
    AccountsTestRoot root;
    NoListener listener;
    // Members are initialized in declaration order, so the CA must stay above the certificates
    // that it signs.
    tls_test::Cert ca = tls_test::make_cert({"Test CA"}, {}, nullptr, true);
    tls_test::Cert server = tls_test::make_cert({"mail.example.org"}, {"mail.example.org"}, &ca);
    tls_test::Cert good = client_cert("certuser@example.org", ca);
    tls_test::Cert good_or = client_cert("certor@example.org", ca);
    tls_test::Cert good_and = client_cert("certand@example.org", ca);
    tls_test::Cert good_dir = client_cert("certdir@example.org", ca);
    // Carries the same address as `good` but comes from another CA, so a refusal can only be due
    // to the issuer. The temporary CA lives until this initializer ends, which is long enough for
    // both signatures.
    tls_test::Cert stranger = client_cert("certuser@example.org", tls_test::make_cert({"Other CA"}, {}, nullptr, true));
    tls_test::Cert no_email = client_cert("", ca);
    // Keeps each session alive until TearDown has detached it from its connection.
    std::vector<std::shared_ptr<AppCmdProcessor>> sessions;

    void SetUp() override
    {
        ASSERT_TRUE(APP_init_installation_secrets(root.root + "/CONFIGS"));
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "example.org"}});
        APP_build_domain_table();
        // Sessions here share one client address, so failures counted in an earlier test would
        // otherwise carry over into this one.
        APP_reset_failed_logins();
        APP_register_login_bans();
        const std::string serial = serial_of(good);
        add("certuser", {{"AUTHENTICATEWITH", "CERTIFICATE"}, {"CERTIFICATESERIALNO", serial}});
        add("certor", {{"AUTHENTICATEWITH", "CERTIFICATE_OR_PASSWORD"}, {"CERTIFICATESERIALNO", serial_of(good_or)}});
        add("certand",
            {{"AUTHENTICATEWITH", "CERTIFICATE_AND_PASSWORD"}, {"CERTIFICATESERIALNO", serial_of(good_and)}});
        add("plainuser", {});
        // Directory accounts: the bind decides the password (no directory is
        // configured here, so it cannot succeed), never the stored copy.
        add("certdiror", {{"AUTHENTICATEWITH", "CERTIFICATE_OR_PASSWORD"}, {"ACCOUNTFROMLDAP", "1"}});
        add("certdir", {{"AUTHENTICATEWITH", "CERTIFICATE_AND_PASSWORD"}, {"ACCOUNTFROMLDAP", "1"},
                        {"CERTIFICATESERIALNO", serial_of(good_dir)}});
        // Comes after the last add(), since the index has to cover the accounts just written to
        // disk.
        ASSERT_EQ(APP_rebuild_account_index(0), 1);
    }
    void TearDown() override
    {
        // The connections own their TLS objects, not the sessions.
        for (auto& s : sessions) {
            s->p_tls = nullptr;
            s->i_tls_on = 0;
        }
        APP_reset_failed_logins();
        APP_register_login_bans();
    }

    // Defaults are filled in first, then the common password and domain, and the caller's keys
    // last, so a key passed in wins over all of them. An account added with no keys keeps the
    // default authentication setting and the password "secret".
    void add(const std::string& user, const std::map<std::string, std::string>& keys)
    {
        const std::string home = root.root + "/HOSTS/example.org/USERS/" + user;
        std::filesystem::create_directories(home + "/FOLDERS/INBOX");
        AccountRecord r;
        APP_init_account_defaults(&r, user);
        r["PASSWORD"] = "secret";
        r["DOMAIN"] = "example.org";
        for (const auto& [k, v] : keys) r[k] = v;
        ASSERT_TRUE(APP_write_user_ini(home + "/info.ini", &r, user));
    }

    // Passing null for `tls` gives a plain session. Otherwise the session borrows the connection's
    // server end, and several sessions may borrow the same one in turn.
    std::shared_ptr<AppCmdProcessor> session(int protocol, ClientCertConnection* tls)
    {
        auto s = std::make_shared<AppCmdProcessor>(protocol, &listener);
        s->s_client_ip = "10.1.2.3";
        if (tls) {
            s->p_tls = tls->pair.server;
            s->i_tls_on = 1;
        }
        sessions.push_back(s);
        return s;
    }

    // The name must be set before SplitUserDomain, which works on it. This helper does not examine
    // the certificate; a caller whose case depends on one calls CheckClientCertificate beforehand.
    int login(AppCmdProcessor& s, const std::string& name, const std::string& password,
              const std::string& mechanism = "")
    {
        s.s_user_name = name;
        s.SplitUserDomain();
        s.s_password = password;
        s.s_auth_mechanism = mechanism;
        return s.AuthUserPass();
    }
};

TEST_F(AuthCertTest, CheckClientCertificateVerdicts)
{
    // No TLS: nothing examined, nothing marked.
    auto plain = session(kProtocolImap, nullptr);
    // The marker text shows that a session without TLS returns 0 without writing a reason.
    std::string reason = "untouched";
    EXPECT_EQ(plain->CheckClientCertificate(&reason), 0);
    EXPECT_EQ(reason, "untouched");
    EXPECT_EQ(plain->i_cert_checked, 0);

    ClientCertConnection with_good(server, ca, &good);
    ASSERT_TRUE(with_good.ok);
    auto s = session(kProtocolImap, &with_good);
    EXPECT_EQ(s->CheckClientCertificate(&reason), 1);
    EXPECT_EQ(s->s_user_name, "certuser");  // no name given: the certificate names the account
    EXPECT_EQ(s->s_host, "example.org");
    EXPECT_EQ(s->i_cert_verified, 1);
    EXPECT_EQ(s->s_cert_serial, serial_of(good));

    // The verdict belongs to the session, not the connection: the certificate that just passed
    // fails here, because the name given beforehand differs from its address.
    auto other_name = session(kProtocolImap, &with_good);
    other_name->s_user_name = "plainuser";
    EXPECT_EQ(other_name->CheckClientCertificate(&reason), 0);
    EXPECT_EQ(reason, ", username does not match the emailAddress within client certificate");
    EXPECT_EQ(other_name->i_cert_verified, 0);

    // The return value is 0 for all three rows, so i_cert_verified tells them apart: -1 when the
    // client sent no certificate, 0 when it sent one that was rejected.
    struct Case {
        const tls_test::Cert* cert;
        const char* reason;
        int verified;
    } cases[] = {
        {nullptr, ", client certificate is missing", -1},
        {&stranger, ", client certificate was not issued by this server", 0},
        {&no_email, ", missing emailAddress attribute within client certificate", 0},
    };
    for (const auto& c : cases) {
        ClientCertConnection conn(server, ca, c.cert);
        ASSERT_TRUE(conn.ok);
        auto t = session(kProtocolPop3, &conn);
        EXPECT_EQ(t->CheckClientCertificate(&reason), 0);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(t->i_cert_checked, 1);
        EXPECT_EQ(t->i_cert_verified, c.verified);
        // `conn` ends with this pass of the loop, so the session lets go of it now.
        t->p_tls = nullptr;
        t->i_tls_on = 0;
    }
}

TEST_F(AuthCertTest, AccountRequirements)
{
    ClientCertConnection with_good(server, ca, &good);
    ClientCertConnection with_stranger(server, ca, &stranger);
    ClientCertConnection with_or(server, ca, &good_or);
    ClientCertConnection with_and(server, ca, &good_and);
    ClientCertConnection with_dir(server, ca, &good_dir);
    ASSERT_TRUE(with_good.ok && with_stranger.ok && with_or.ok && with_and.ok && with_dir.ok);

    // In the refusals of CERTIFICATE_OR_PASSWORD the asterisks mark the part that failed: a bad
    // certificate with the right password gives "*certificate*". The directory rows expect result
    // 0 with an empty reason, which shows that the certificate rules passed and the bind refused.
    struct Case {
        const char* what;
        int protocol;
        ClientCertConnection* tls;
        const char* user;
        const char* password;
        const char* mechanism;
        int result;
        const char* reason;
    } cases[] = {
        {"CERTIFICATE by SMTP: password alone", kProtocolSmtp, nullptr, "certuser", "secret", "", 1, ""},
        {"CERTIFICATE by IMAP without a certificate", kProtocolImap, nullptr, "certuser", "secret", "", 0,
         "required certificate verified"},
        {"CERTIFICATE by IMAP with a good certificate", kProtocolImap, &with_good, "certuser", "secret", "", 1, ""},
        {"OR: no certificate, right password", kProtocolImap, nullptr, "certor", "secret", "", 1, ""},
        {"OR: failing certificate, right password", kProtocolImap, &with_stranger, "certor", "secret", "", 0,
         "required password and *certificate* both verified"},
        {"AND: good certificate, right password", kProtocolPop3, &with_and, "certand", "secret", "", 1, ""},
        {"AND: good certificate, wrong password", kProtocolPop3, &with_and, "certand", "wrong", "", 0,
         "required password and certificate both verified"},
        {"AND: no certificate", kProtocolPop3, nullptr, "certand", "secret", "", 0,
         "required password and certificate both verified"},
        // A directory account passes the certificate requirements on its
        // certificate and leaves the password to the bind.
        {"directory OR: no certificate", kProtocolImap, nullptr, "certdiror", "secret", "", 0,
         ""},
        {"directory AND: good certificate", kProtocolPop3, &with_dir, "certdir", "secret", "", 0,
         ""},
        {"EXTERNAL without a certificate", kProtocolImap, nullptr, "certuser", "", "EXTERNAL", 0,
         "authentication via certificate is unavailable for this account"},
        {"EXTERNAL for a password account", kProtocolImap, &with_good, "plainuser", "", "EXTERNAL", 0,
         "authentication via certificate is unavailable for this account"},
    };
    for (const auto& c : cases) {
        auto s = session(c.protocol, c.tls);
        // The name goes in before the check so that it is compared with the certificate's address;
        // an empty name would be filled in from the certificate instead. The result is ignored
        // because some rows use a certificate that is meant to fail.
        if (c.tls) s->s_user_name = c.user, s->CheckClientCertificate(nullptr);
        EXPECT_EQ(login(*s, c.user, c.password, c.mechanism), c.result) << c.what;
        EXPECT_EQ(s->s_auth_reason, c.reason) << c.what;
    }

    // EXTERNAL with the good certificate: the certificate alone logs in.
    auto ext = session(kProtocolImap, &with_good);
    // With no name given, the certificate supplies "certuser". AuthUserPass is called directly
    // because login() would overwrite that name.
    ext->s_user_name.clear();
    ASSERT_EQ(ext->CheckClientCertificate(nullptr), 1);
    ext->s_password.clear();
    ext->s_auth_mechanism = "EXTERNAL";
    EXPECT_EQ(ext->AuthUserPass(), 1);
    EXPECT_EQ(ext->s_user_name, "certuser");

    // A passing certificate with a wrong password for OR is counted like any
    // wrong password.
    APP_reset_failed_logins();
    APP_register_login_bans();
    // Once a certificate is presented, CERTIFICATE_OR_PASSWORD needs both parts to pass. The table
    // showed a bad certificate defeating the right password; this is the reverse.
    auto wrong = session(kProtocolImap, &with_or);
    wrong->s_user_name = "certor";
    wrong->CheckClientCertificate(nullptr);
    EXPECT_EQ(login(*wrong, "certor", "wrong"), 0);
    EXPECT_EQ(wrong->s_auth_reason, "required *password* and certificate both verified");
    EXPECT_EQ(APP_failed_login_count("10.1.2.3"), 1);
}

TEST_F(AuthCertTest, AFailedExternalAttemptDoesNotOpenThePasswordPath)
{
    ClientCertConnection without(server, ca, nullptr);
    ASSERT_TRUE(without.ok);
    // Both logins use this one session on purpose, since what is tested is the state that the
    // EXTERNAL attempt leaves behind. The second login has the right password, yet a CERTIFICATE
    // account still refuses it over IMAP.
    auto s = session(kProtocolImap, &without);
    s->s_user_name = "certuser";
    EXPECT_EQ(s->CheckClientCertificate(nullptr), 0);
    EXPECT_EQ(login(*s, "certuser", "", "EXTERNAL"), 0);
    // The certificate was examined already; its verdict still applies.
    EXPECT_EQ(login(*s, "certuser", "secret"), 0);
    EXPECT_EQ(s->s_auth_reason, "required certificate verified");
}

}  // namespace
