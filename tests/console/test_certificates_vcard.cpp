// The console's certificate-store name check, what a certificate or key
// import keeps, and the vCard contact file's reader, writer and value checks,
// without a browser.
#include "config/CertStore.h"
#include "console/CertificateImport.h"
#include "console/CertificatePage.h"
#include "console/VCardEditor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace qor::console;

TEST(CertTarget, OnlyDnsNamesOrServedDomainsNameStoreFiles)
{
    const std::pair<const char*, bool> cases[] = {
        {"example.org", true},      {"mail.example.org", true},  {"*.example.org", true},
        {"xn--bcher-kva.example", true}, {"b\xc3\xbc" "cher.example", true}, {"localhost", true},
        {"a-b.c", true},            {"", false},                 {"../x", false},
        {"a/b", false},             {"a..b", false},             {".example.org", false},
        {"-a.example", false},      {"a-.example", false},       {"a b.example", false},
        {"a\nb.example", false},    {"a_b.example", false},      {"MASTER-CA.key/x", false},
        {"*.", false},              {"a.example.", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(APP_cert_target_allowed(name), want) << name;
    EXPECT_FALSE(APP_cert_target_allowed(std::string(64, 'a') + ".example"));
    EXPECT_TRUE(APP_cert_target_allowed(std::string(63, 'a') + ".example"));
}

namespace {

std::string bio_text(BIO* bio)
{
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string text(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

// A key with its self-signed certificate, as PEM texts.
struct Pair {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::string cert, plain, pkcs8, traditional;  // certificate; key clear, enciphered (pass phrase "pw")
    Pair()
    {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("x.test"), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_sign(x, key, EVP_sha256());
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x);
        cert = bio_text(b);
        X509_free(x);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        plain = bio_text(b);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
        pkcs8 = bio_text(b);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey_traditional(b, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
        traditional = bio_text(b);
    }
    ~Pair() { EVP_PKEY_free(key); }
};

std::string write_temp(const std::string& text);

}  // namespace

// Only what parses as the kind asked is stored, written again; a key must
// open to the certificate already stored, unless it is enciphered and its
// pass phrase is not stored yet.
TEST(CertImport, OnlyBlocksOfTheKindAskedAreKept)
{
    const Pair a, b;
    const std::string cert_a = write_temp(a.cert);
    const std::string shadow = "root:$6$salt$hash:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n";
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nMII!!not base64\n-----END CERTIFICATE-----\n";
    const std::string der(a.cert.substr(28, 40));  // no PEM framing
    // A NUL inside a block: the reader would end the line there and drop the
    // rest, so what it stored would not be the file's block (a key header cut
    // so would not even read back as PEM). A NUL outside the blocks is junk
    // like any other.
    const std::string nul(1, '\0');
    std::string key_nul = b.traditional, cert_nul = a.cert;
    key_nul.insert(key_nul.find("DEK-Info: AES-128-CBC,") + 24, nul);
    cert_nul.insert(cert_nul.find('\n', 28), nul + "AAAA");
    struct Case {
        int kind;
        std::string data, pass, cert_file;
        std::string want;   // the stored text when taken
        std::string error;  // else the refusal
    };
    const Case cases[] = {
        {kCertCrt, a.cert, "", "", a.cert, ""},
        {kCertCrt, "subject=CN=x\n" + a.cert + a.plain + shadow + b.cert, "", "", a.cert + b.cert, ""},
        {kCertChn, a.cert + b.cert, "", "", a.cert + b.cert, ""},
        {kCertCrt, shadow, "", "", "", "The file holds no PEM certificate"},
        {kCertCrt, "", "", "", "", "The file holds no PEM certificate"},
        {kCertChn, a.plain, "", "", "", "The file holds no PEM certificate"},
        {kCertCrt, der, "", "", "", "The file holds no PEM certificate"},
        {kCertCrt, a.cert + damaged, "", "", "", "The file holds a damaged PEM block"},
        {kCertCrt, cert_nul, "", "", "", "The file holds a damaged PEM block"},
        {kCertCrt, "x" + nul + "y\n" + a.cert, "", "", a.cert, ""},
        {kCertKey, a.plain, "", cert_a, a.plain, ""},
        {kCertKey, a.cert + a.plain, "", cert_a, a.plain, ""},
        {kCertKey, b.plain, "", cert_a, "", "The private key does not match the domain's certificate"},
        {kCertKey, b.plain, "", "/nonexistent/x.crt", b.plain, ""},
        {kCertKey, a.pkcs8, "pw", cert_a, a.pkcs8, ""},
        {kCertKey, b.pkcs8, "pw", cert_a, "", "The private key does not match the domain's certificate"},
        {kCertKey, b.pkcs8, "", cert_a, b.pkcs8, ""},
        {kCertKey, b.traditional, "", cert_a, b.traditional, ""},
        {kCertKey, key_nul, "", cert_a, "", "The file holds a damaged PEM block"},
        {kCertKey, a.cert, "", cert_a, "", "The file holds no PEM private key"},
        {kCertKey, shadow, "", cert_a, "", "The file holds no PEM private key"},
        {kCertKey, "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END PRIVATE KEY-----\n", "", "", "",
         "The file holds no usable PEM private key"},
        {kCertPwd, a.plain, "", "", "", "This kind of file is not imported"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string pem = "old", error = "old";
        const bool taken = APP_cert_import_pem(c.kind, c.data, c.pass, c.cert_file, pem, error);
        EXPECT_EQ(taken, c.error.empty()) << "case " << n;
        EXPECT_EQ(pem, c.want) << "case " << n;
        EXPECT_EQ(error, c.error) << "case " << n;
        ++n;
    }
    std::filesystem::remove(cert_a);
}

namespace {

std::string write_temp(const std::string& text)
{
    static int n = 0;
    const auto path = std::filesystem::temp_directory_path() /
                      ("qor-vcard-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".vcf");
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

}  // namespace

TEST(VcardEditor, WrittenCardReadsBack)
{
    VcardEditor e;
    e.m_texts = {{"IDH_DOMAIN", "a.test"}, {"IDH_EMAIL", "ann@a.test"}, {"IDH_TITLE", "Boss"},
                 {"IDH_FULLNAME", "Ann Lee"}, {"IDH_COMP", "ACME"}, {"IDH_DEPT", "Sales"},
                 {"IDH_TEL", "1"}, {"IDH_CELLPHONE", "2"}, {"IDH_FAX", "3"}, {"IDH_ADR", "Main St 1"},
                 {"IDH_WWW", "http://a.test:8080/x"}, {"IDH_NOTE", "n\xc3\xa9"}};
    const std::string path = write_temp(e.BuildCardText());
    VcardEditor back;
    ASSERT_EQ(VcardEditor::LoadCard(back, path), 1);
    EXPECT_EQ(back.m_texts, e.m_texts);
    std::filesystem::remove(path);
}

TEST(VcardEditor, ReaderEdgeCases)
{
    // Parameters other than the written ones fill no telephone field; the
    // e-mail line with other parameters still fills EMAIL; a later line
    // replaces an earlier one; lines without a name are skipped.
    const std::string path = write_temp(
        "BEGIN:VCARD\nORG:ACME;\n tel;type=cell:9 \r\nEMAIL;TYPE=INTERNET;TYPE=HOME:b@c\n:orphan\n\n"
        "FN:First\nFN;CHARSET=utf-8:Second\nADR;WORK;PREF:x:y\nTEL;WORK;FAX:7\nEND:VCARD");
    VcardEditor e;
    ASSERT_EQ(VcardEditor::LoadCard(e, path), 1);
    EXPECT_EQ(e.m_texts["IDH_CELLPHONE"], "");
    EXPECT_EQ(e.m_texts["IDH_EMAIL"], "b@c");
    EXPECT_EQ(e.m_texts["IDH_FULLNAME"], "Second");
    EXPECT_EQ(e.m_texts["IDH_ADR"], "x:y");
    EXPECT_EQ(e.m_texts["IDH_FAX"], "7");
    std::filesystem::remove(path);

    VcardEditor untouched;
    untouched.m_texts["IDH_EMAIL"] = "keep@x";
    EXPECT_EQ(VcardEditor::LoadCard(untouched, "/nonexistent/qor.vcf"), 0);
    EXPECT_EQ(untouched.m_texts["IDH_EMAIL"], "keep@x");
}

TEST(VcardEditor, CompanyAndDepartmentSurviveEitherEmpty)
{
    // What the writer makes of each pair reads back as the same pair.
    const std::pair<std::string, std::string> pairs[] = {
        {"ACME", "Sales"}, {"", "IT"}, {"ACME", ""}, {"", ""}, {"J\xc3\xbcrgen & Co", "R&D"}};
    for (const auto& [company, department] : pairs) {
        VcardEditor e;
        e.m_texts["IDH_EMAIL"] = "a@b.test";
        e.m_texts["IDH_COMP"] = company;
        e.m_texts["IDH_DEPT"] = department;
        const std::string path = write_temp(e.BuildCardText());
        VcardEditor back;
        ASSERT_EQ(VcardEditor::LoadCard(back, path), 1);
        EXPECT_EQ(back.m_texts["IDH_COMP"], company) << company << ";" << department;
        EXPECT_EQ(back.m_texts["IDH_DEPT"], department) << company << ";" << department;
        std::filesystem::remove(path);
    }
    // ORG lines from other writers: one item is the company; more than two
    // fill neither field.
    const struct {
        const char* line;
        const char* company;
        const char* department;
    } cases[] = {{"ORG:ACME", "ACME", ""}, {"ORG: ACME ; IT ", "ACME", "IT"}, {"ORG:a;b;c", "", ""},
                 {"ORG:", "", ""}};
    for (const auto& c : cases) {
        const std::string path = write_temp(std::string("BEGIN:VCARD\r\n") + c.line + "\r\nEND:VCARD\r\n");
        VcardEditor e;
        ASSERT_EQ(VcardEditor::LoadCard(e, path), 1);
        EXPECT_EQ(e.m_texts["IDH_COMP"], c.company) << c.line;
        EXPECT_EQ(e.m_texts["IDH_DEPT"], c.department) << c.line;
        std::filesystem::remove(path);
    }
}

TEST(VcardEditor, ValuesThatWouldAddLinesOrFieldsAreRefused)
{
    const std::pair<std::string, std::string> cases[] = {
        {"IDH_FULLNAME", "a;b"}, {"IDH_NOTE", "a\r\nEMAIL:x@y"}, {"IDH_TEL", "1=2"}, {"IDH_WWW", "<x>"},
        {"IDH_DOMAIN", "a\nb"}, {"IDH_ADR", std::string("a\0b", 3)}, {"IDH_TITLE", "a\\b"},
        {"IDH_COMP", "\"q\""}, {"IDH_TEL", std::string(33, '1')},
    };
    for (const auto& [id, value] : cases) {
        VcardEditor e;
        e.m_texts["IDH_EMAIL"] = "a@b";
        e.m_texts[id] = value;
        EXPECT_NE(e.CheckValues(), "") << id << " " << value;
    }
    VcardEditor fine;
    fine.m_texts["IDH_WWW"] = "https://a.test:8443/p?x&y";
    fine.m_texts["IDH_FULLNAME"] = "J\xc3\xbcrgen O'Neil";
    EXPECT_EQ(fine.CheckValues(), "");
}
