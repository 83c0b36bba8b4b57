/*
 * Makes certificate authorities in temporary configuration folders, issues server and client
 * certificates from them, and checks the results with the openssl command as well as by file
 * content and mode. The CertAuthority tests share one environment, in which the folders and
 * installation secrets are set up before APP_init_cert_store creates the CAs. They also share its
 * certificate store, so the start-up test, which expects that store to be empty, has to run before
 * the tests that issue server certificates. The other tests build their own folders and point the
 * process-wide folder map at them.
 */
#include "config/CertAuthority.h"

#include "config/CertStore.h"
#include "config/PasswordCipher.h"

#include "ConfigTestDir.h"
#include "test_accountlookup_root.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

// Runs a command and gives its exit status and combined output.
int run(const std::string& cmd, std::string* out = nullptr)
{
    // The command goes through the shell, so callers must quote names and pass phrases that
    // contain spaces. Standard error is merged in, which puts openssl's error text into the
    // failure messages.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::string text;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // The pipe has been read to its end by now, so the command is not cut off while writing.
    // pclose gives a wait status, which still has to be decoded into an exit code.
    int rc = ::pclose(p);
    if (out) *out = text;
    // A command ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A missing file gives 0, so a comparison with 0600 fails for it as well and needs no separate
// existence check.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One CA for the whole suite: 4096-bit key generation is slow.
struct CaEnv {
    ConfigTestDir dir;
    std::string store;
    CaEnv()
    {
        store = dir.conf + "/CERTSTORE";
        std::filesystem::create_directories(store);
        cmap_folders.replace({{"CONF", dir.conf}, {"ROOT", dir.root}, {"CERTSTORE", store}});
        // The secrets must exist before APP_init_cert_store runs, because the master key is locked
        // with the installation's pass phrase.
        EXPECT_EQ(APP_init_installation_secrets(dir.conf), 1);
        s_conf_smtp_postmaster = "postmaster@example.org";
        APP_init_cert_store();
    }
};

class CertAuthority : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Whatever a test leaves in the folders is
    // therefore visible to the tests after it.
    static void SetUpTestSuite() { env = new CaEnv(); }
    static void TearDownTestSuite() { delete env; env = nullptr; }
    static CaEnv* env;
    std::string conf() const { return env->dir.conf; }
};
CaEnv* CertAuthority::env = nullptr;

}  // namespace

// Has to stay ahead of the tests that issue server certificates, since it expects an empty store.
TEST_F(CertAuthority, StartUpMakesBothCasAndTheClientCaVerifies)
{
    for (const char* f : {"MASTER-CA.cer", "MASTER-CA.key", "OWN-CA.cer", "OWN-CA.key", "OWN-CA-CHAIN.crt"})
        EXPECT_TRUE(std::filesystem::exists(conf() + "/" + f)) << f;
    EXPECT_EQ(mode_of(conf() + "/MASTER-CA.key"), 0600u);
    EXPECT_EQ(mode_of(conf() + "/OWN-CA.key"), 0600u);
    // Nothing of the temporary store name is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(env->store));
    std::string out;
    // Exit status 0 means that the client CA's certificate was signed by the master CA.
    EXPECT_EQ(run("/usr/bin/openssl verify -CAfile " + conf() + "/MASTER-CA.cer " + conf() + "/OWN-CA.cer", &out), 0) << out;
    EXPECT_EQ(run("/usr/bin/openssl x509 -noout -text -in " + conf() + "/OWN-CA.cer", &out), 0);
    // Both marks are needed for a certificate that issues others: without them, verification of
    // the client certificates below it would fail.
    EXPECT_NE(out.find("CA:TRUE"), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate Sign"), std::string::npos) << out;
    // The master key opens only with the installation's pass phrase.
    EXPECT_EQ(run("/usr/bin/openssl pkey -noout -in " + conf() + "/MASTER-CA.key -passin pass:wrong"), 1);
    // A second start keeps what exists.
    auto before = std::filesystem::last_write_time(conf() + "/OWN-CA.cer");
    // Replacing a CA would make the certificates already issued under it fail to verify, so an
    // unchanged write time is the point of this check.
    APP_init_cert_store();
    EXPECT_EQ(std::filesystem::last_write_time(conf() + "/OWN-CA.cer"), before);
}

TEST_F(CertAuthority, ServerCertificateVerifiesWithAltName)
{
    std::string msg;
    ASSERT_EQ(UTL_ssl_make_certificate(&msg, "s3cret phrase", "*.mail.example.org", "US", "CALIFORNIA",
                                       "SAN FRANCISCO", "", "", "postmaster@example.org", 1),
              1)
        << msg;
    // The leading "*." is not part of the file names: the certificate for "*.mail.example.org" is
    // stored, and looked up below, as "mail.example.org".
    EXPECT_NE(msg.find("Certificate: mail.example.org.crt"), std::string::npos) << msg;
    const std::string crt = APP_get_cert_path("mail.example.org", kCertCrt);
    const std::string key = APP_get_cert_path("mail.example.org", kCertKey);
    const std::string pwd = APP_get_cert_path("mail.example.org", kCertPwd);
    std::string out;
    EXPECT_EQ(run("/usr/bin/openssl verify -CAfile " + conf() + "/MASTER-CA.cer " + crt, &out), 0) << out;
    EXPECT_EQ(run("/usr/bin/openssl x509 -noout -ext subjectAltName -in " + crt, &out), 0);
    // A wildcard does not cover the bare domain, so a request for "*.mail.example.org" has to list
    // both names.
    EXPECT_NE(out.find("DNS:mail.example.org, DNS:*.mail.example.org"), std::string::npos) << out;
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(pwd), 0600u);
    // The .pwd holds the enciphered pass phrase, which opens the key.
    std::ifstream in(pwd);
    std::string shadow((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(shadow.find("s3cret"), std::string::npos);
    std::string clear;
    // Deciphering needs the same installation secrets that were set up in CaEnv.
    ASSERT_EQ(APP_decrypt_password(shadow, &clear), 1);
    EXPECT_EQ(clear, "s3cret phrase");
    // The inner quotes keep the space in the pass phrase from splitting the shell argument.
    EXPECT_EQ(run("/usr/bin/openssl rsa -check -noout -in " + key + " -passin 'pass:s3cret phrase'", &out), 0) << out;
    // The request has CR LF lines and a SHA-256 signature that verifies.
    const std::string csr = APP_get_cert_path("mail.example.org", kCertCsr);
    std::ifstream cin(csr, std::ios::binary);
    std::string csr_text((std::istreambuf_iterator<char>(cin)), {});
    EXPECT_NE(csr_text.find("-----\r\n"), std::string::npos);
    EXPECT_EQ(run("/usr/bin/openssl req -verify -noout -text -in " + csr, &out), 0) << out;
    EXPECT_NE(out.find("sha256WithRSAEncryption"), std::string::npos);

    // The key without its pass phrase.
    const std::string plain = env->dir.root + "/plain.key";
    EXPECT_EQ(RipRsaPrivateKeyPass(&msg, "s3cret phrase", key, plain), 1) << msg;
    // This copy is no longer encrypted, so the file mode is all that protects it.
    EXPECT_EQ(mode_of(plain), 0600u);
    // The empty phrase keeps openssl from prompting: a key that was still encrypted would fail
    // here instead of waiting for input.
    EXPECT_EQ(run("/usr/bin/openssl pkey -noout -in " + plain + " -passin pass:", &out), 0) << out;
    // With the wrong phrase the call fails while reading the key, and the message names that step.
    EXPECT_EQ(RipRsaPrivateKeyPass(&msg, "wrong", key, plain), 0);
    EXPECT_EQ(msg, "RipRsaPrivateKeyPass PEM_read_bio_PrivateKey failed");
}

TEST_F(CertAuthority, PrimaryDomainCertificateIsAServerCertificate)
{
    // The automatic certificate (no pass phrase, no names asked for in the
    // request) still carries what clients check: its names in A-label form,
    // the key identifiers and the server usages.
    struct Case {
        const char* cn;
        // The names as openssl prints them. A numeric address must be an IP Address entry because
        // clients do not match addresses against DNS entries, and localhost gets one of each kind.
        const char* san;
    } cases[] = {
        {"example.org", "DNS:example.org"},
        {"localhost", "DNS:localhost, IP Address:127.0.0.1"},
        {"Bücher.Example", "DNS:xn--bcher-kva.example"},
        {"10.1.2.3", "IP Address:10.1.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cn);
        std::string msg;
        // The empty second argument gives a key without a pass phrase, and the final 0 keeps the
        // names out of the request, though the certificate still gets them.
        ASSERT_EQ(UTL_ssl_make_certificate(&msg, "", c.cn, "US", "CALIFORNIA", "SAN FRANCISCO", "", "",
                                           "postmaster@example.org", 0),
                  1)
            << msg;
        std::string out;
        const std::string crt = APP_get_cert_path(c.cn, kCertCrt);
        // The sslserver purpose makes openssl check the usages as well as the signature, and the
        // strict option adds checks of the extensions themselves, such as the key identifiers.
        EXPECT_EQ(run("/usr/bin/openssl verify -x509_strict -purpose sslserver -CAfile " + conf() +
                          "/MASTER-CA.cer " + crt,
                      &out),
                  0)
            << out;
        EXPECT_EQ(run("/usr/bin/openssl x509 -noout -text -in " + crt, &out), 0);
        // Heading, line break and indent are part of the search text, so the same name in the
        // subject cannot satisfy it. A critical extension would not match either, since openssl
        // prints that word after the heading.
        EXPECT_NE(out.find(std::string("X509v3 Subject Alternative Name: \n                ") + c.san),
                  std::string::npos)
            << out;
        for (const char* want : {"CA:FALSE", "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                                 "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"})
            EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        const std::string cn = c.cn;
        // openssl may print non-ASCII bytes escaped, so only plain names are compared. The
        // unsigned parameter matters: as a signed char, a byte such as 0xC3 is negative and would
        // pass as less than 0x80.
        if (std::all_of(cn.begin(), cn.end(), [](unsigned char ch) { return ch < 0x80; })) {
            EXPECT_NE(out.find(std::string("CN = ") + c.cn), std::string::npos) << out;
        }
        EXPECT_EQ(mode_of(APP_get_cert_path(c.cn, kCertKey)), 0600u);
        // The request names nothing when no names were asked for.
        EXPECT_EQ(run("/usr/bin/openssl req -noout -text -in " + APP_get_cert_path(c.cn, kCertCsr), &out), 0);
        EXPECT_EQ(out.find("Subject Alternative Name"), std::string::npos) << out;
    }
    // A common name that is no host name gets no names at all.
    std::string msg, out;
    ASSERT_EQ(UTL_ssl_make_certificate(&msg, "", "Front Desk", "US", "", "", "", "", "", 0), 1) << msg;
    // The common name is also the file name here, so its space needs the quotes.
    EXPECT_EQ(run("/usr/bin/openssl x509 -noout -text -in '" + APP_get_cert_path("Front Desk", kCertCrt) + "'", &out), 0);
    EXPECT_EQ(out.find("Subject Alternative Name"), std::string::npos) << out;
    EXPECT_NE(out.find("TLS Web Server Authentication"), std::string::npos) << out;
}

TEST_F(CertAuthority, ClientCertificateAsPkcs12)
{
    std::string msg, serial, p12;
    ASSERT_EQ(APP_ssl_build_client_pkcs12(&msg, "OWN-CA.cer", "OWN-CA.key", s_own_ca_key_pass.get(), "exp0rt",
                                          "Jane Doe", "Sales", "jane@example.org", &serial, &p12),
              1)
        << msg;
    // A random positive 16-byte serial, rendered byte by byte.
    ASSERT_EQ(serial.size(), 16u * 3 - 1) << serial;
    // Sixteen bytes take 32 hex digits and 15 separators, 47 characters in all. A first byte below
    // 0x80 leaves the sign bit clear, which makes the encoded integer positive.
    EXPECT_LT(std::stoi(serial.substr(0, 2), nullptr, 16), 0x80);
    const std::string path = env->dir.root + "/info.p12";
    // The temporary stream is closed at the end of the statement, so openssl finds the whole file.
    std::ofstream(path, std::ios::binary) << p12;
    std::string out;
    ASSERT_EQ(run("/usr/bin/openssl pkcs12 -info -nokeys -passin pass:exp0rt -in " + path, &out), 0) << out;
    EXPECT_NE(out.find("friendlyName: Jane Doe's certificate"), std::string::npos) << out;
    // The wrong export password must be refused even though only certificates are asked for.
    EXPECT_EQ(run("/usr/bin/openssl pkcs12 -info -nokeys -passin pass:bad -in " + path), 1);
    // The certificate verifies against the client-certificate CA chain.
    const std::string pem = env->dir.root + "/client.pem";
    // Only the client's own certificate is extracted, so the check below has to find the issuing
    // CAs in OWN-CA-CHAIN.crt.
    ASSERT_EQ(run("/usr/bin/openssl pkcs12 -nokeys -clcerts -passin pass:exp0rt -in " + path + " -out " + pem), 0);
    EXPECT_EQ(run("/usr/bin/openssl verify -CAfile " + conf() + "/OWN-CA-CHAIN.crt " + pem, &out), 0) << out;

    // Failures name the step.
    EXPECT_EQ(APP_ssl_build_client_pkcs12(&msg, "OWN-CA.cer", "OWN-CA.key", "wrong", "x", "a", "", "", &serial, &p12), 0);
    // The certificate is readable in this call, so the wrong pass phrase shows only at the next
    // step, the private key.
    EXPECT_EQ(msg, "unable to read private key from CA (MASTER-CA.key)");
    EXPECT_EQ(APP_ssl_build_client_pkcs12(&msg, "../x.cer", "OWN-CA.key", "", "x", "a", "", "", &serial, &p12), 0);
    EXPECT_EQ(msg, "unable to read certificate from CA (MASTER-CA.cer)");
}

TEST_F(CertAuthority, LoaderMakesThePrimaryDomainCertificateOnce)
{
    APP_config_primary_domain_certificates("Primary.Example.com");
    const std::string crt = env->store + "/Primary.Example.com.crt";
    EXPECT_EQ(s_tls_crt_file.get(), crt);
    EXPECT_EQ(s_tls_key_file.get(), env->store + "/Primary.Example.com.key");
    EXPECT_EQ(s_tls_pwd_file.get(), env->store + "/Primary.Example.com.pwd");  // empty file, no pass phrase
    // No chain yet; its path is kept so that one added later is found.
    EXPECT_EQ(s_tls_chn_file.get(), env->store + "/Primary.Example.com.chn");
    auto before = std::filesystem::last_write_time(crt);
    // Another spelling of the same name finds the files and makes nothing new.
    APP_config_primary_domain_certificates("primary.example.COM");
    // The first call fixed the spelling of the file names. The second finds them without regard to
    // case and reports the existing path, not the spelling it was given.
    EXPECT_EQ(s_tls_crt_file.get(), crt);
    EXPECT_EQ(std::filesystem::last_write_time(crt), before);
}

TEST(CertSerial, EveryByteInUpperCaseHex)
{
    // The middle byte of 0x120034 is zero and must still appear as "00": dropping it would give
    // "12-34", the text of a different serial.
    struct Case {
        long value;
        std::string want;
    } cases[] = {{0x1A2B3C, "1A-2B-3C"}, {0x120034, "12-00-34"}, {0x7F, "7F"}};
    for (const auto& c : cases) {
        X509* cert = X509_new();
        // X509_get_serialNumber returns the certificate's own integer, so this changes the
        // certificate directly, and X509_free releases both.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), c.value);
        // The serial is appended, so text already in the string must survive.
        std::string text = "pre:";
        EXPECT_EQ(UTL_ssl_get_cert_serial(cert, &text), 1);
        EXPECT_EQ(text, "pre:" + c.want);
        X509_free(cert);
    }
    EXPECT_EQ(UTL_ssl_get_cert_serial(nullptr, nullptr), 0);
}

TEST(CertAuthorityNoCa, FailsWithoutMasterCaAndLeavesNoFiles)
{
    ConfigTestDir dir;
    const std::string store = dir.conf + "/CERTSTORE";
    std::filesystem::create_directories(store);
    cmap_folders.replace({{"CONF", dir.conf}, {"ROOT", dir.root}, {"CERTSTORE", store}});
    std::string msg;
    // APP_init_cert_store has not run for this folder, so there is no CA certificate to read. The
    // call must stop before it leaves a key or request in the store.
    EXPECT_EQ(UTL_ssl_make_certificate(&msg, "", "example.net", "US", "", "", "", "", "", 0), 0);
    EXPECT_EQ(msg, "unable to read certificate from CA (MASTER-CA.cer)");
    EXPECT_TRUE(std::filesystem::is_empty(store));
}

TEST(CertAuthorityAccounts, ClientCertificateLandsInTheAccountsHomeOnly)
{
    AccountsTestRoot t{true};
    t.serve_fixture_domains();
    i_service_mode = 0;
    // The index is built after the domains are set up, because the client certificate call below
    // needs it to find alice's home.
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    const std::string conf = t.root + "/CONFIGS";
    cmap_folders.replace({{"ROOT", t.root},
                          {"CONF", conf},
                          {"CERTSTORE", conf + "/CERTSTORE"},
                          {"TEMP", t.root + "/TEMP"},
                          {"USER", t.root + "/HOSTS/DEFAULT/USERS"}});
    std::filesystem::create_directories(conf + "/CERTSTORE");
    ASSERT_EQ(APP_init_installation_secrets(conf), 1);
    s_conf_smtp_postmaster = "postmaster@example.org";
    APP_init_cert_store();

    std::string msg, serial;
    // Unlike APP_ssl_build_client_pkcs12, which hands the PKCS #12 data back, this call takes an
    // account and domain and writes info.p12 into that account's home.
    ASSERT_EQ(UTL_ssl_make_client_certificate(&msg, "OWN-CA.cer", "OWN-CA.key", s_own_ca_key_pass.get(), "pw",
                                              "alice", "", "alice@example.org", &serial, "alice", "example.org"),
              1)
        << msg;
    EXPECT_EQ(serial.size(), 16u * 3 - 1);
    const std::string p12 = t.root + "/HOSTS/DEFAULT/USERS/alice/info.p12";
    ASSERT_TRUE(std::filesystem::exists(p12));
    EXPECT_EQ(mode_of(p12), 0600u);
    std::string out;
    EXPECT_EQ(run("/usr/bin/openssl pkcs12 -info -nokeys -passin pass:pw -in " + p12, &out), 0) << out;

    // No such account: the certificate is made, nothing is written.
    serial.clear();
    // A return of 1 therefore does not prove that a file was written. The serial was cleared
    // above, so a filled one must come from this call.
    EXPECT_EQ(UTL_ssl_make_client_certificate(&msg, "OWN-CA.cer", "OWN-CA.key", s_own_ca_key_pass.get(), "pw",
                                              "nobody", "", "nobody@example.org", &serial, "nobody", "example.org"),
              1);
    EXPECT_FALSE(serial.empty());
    EXPECT_FALSE(std::filesystem::exists(t.root + "/HOSTS/example.org/USERS/nobody/info.p12"));
}
