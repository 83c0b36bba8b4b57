// DKIM: the domain key and its record files, the signature header, what is
// signed, and that the signature verifies with the published public key.
#include "core/AppState.h"
#include "config/CertStore.h"
#include "delivery/Dkim.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened reads as an empty string, so a content check on it
// fails as a mismatch instead of throwing.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
// bytes are flushed before the caller goes on to read, sign or stat the file.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Takes folded text: blanks and line ends are stripped first, so a b= value can be passed as it
// stands in the header. What remains must be valid base64 with a length that is a multiple of
// four.
std::string unbase64(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }),
               text.end());
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // EVP_DecodeBlock yields three bytes for every four characters and counts the padding as zero
    // bytes, so one byte is dropped per '='. A 2048-bit signature has 344 characters: 344 / 4 * 3
    // = 258 bytes, less two for "==", gives 256.
    std::size_t pad = 0;
    while (!text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Each test gets its own temporary directory and a fresh key pair held in memory. Nothing is in
// the store until a test calls write_key, so tests can also cover a domain without a key.
class Dkim : public ::testing::Test {
protected:
    fs::path root, store;
    DkimKey key;

    void SetUp() override
    {
        // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qor-dkim-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        store = root / "CERTSTORE";
        fs::create_directories(store);
        // The folder map is global to the program. It is pointed at the temporary tree before any
        // path is asked for, so keys and records are read and written below `root`.
        cmap_folders.replace({{"CONF", root.string()}, {"ROOT", root.string()}, {"CERTSTORE", store.string()}});
        // The size matters to the tests: the signature line lengths checked further down hold for
        // 2048 bits only.
        key.reset(EVP_RSA_gen(2048));
        ASSERT_TRUE(key);
    }
    // Runs after a failed ASSERT as well, so neither the folder map nor the directory leaks into
    // the next test.
    void TearDown() override
    {
        cmap_folders.clear();
        fs::remove_all(root);
    }

    // The domain's key file, enciphered when `pass` is given.
    void write_key(const std::string& domain, const std::string& pass = {})
    {
        // The PEM text is built in memory first, so the same writing code serves the clear and the
        // enciphered form. With a passphrase the PEM label becomes "BEGIN ENCRYPTED PRIVATE KEY".
        BIO* mem = BIO_new(BIO_s_mem());
        if (pass.empty())
            PEM_write_bio_PrivateKey(mem, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        else
            PEM_write_bio_PrivateKey(mem, key.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass.data()),
                                     static_cast<int>(pass.size()), nullptr, nullptr);
        char* data = nullptr;
        // `data` points into the buffer owned by the BIO and is not zero-terminated, so it is
        // copied with its length before BIO_free.
        long n = BIO_get_mem_data(mem, &data);
        write_file(store / (domain + ".key"), std::string(data, static_cast<std::size_t>(n)));
        ::chmod((store / (domain + ".key")).c_str(), 0600);
        BIO_free(mem);
        // The passphrase goes beside the key without a line end. Without `pass` no such file is
        // written, and one from an earlier call would stay.
        if (!pass.empty()) write_file(store / (domain + ".pwd"), pass);
    }

    // Checks an RSA signature over SHA-256 of exactly the bytes in `data`. The fixture's own key
    // serves as the public key, so after `key` is replaced older signatures no longer verify. Only
    // a return of 1 counts: 0 is a mismatch and a negative value an error.
    bool verifies(const std::string& data, const std::string& b64_signature)
    {
        const std::string sig = unbase64(b64_signature);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
};

TEST_F(Dkim, FirstKeyLoadWritesPublicKeyAndRecordOnce)
{
    write_key("example.org", "s3cret pass");
    const std::string base = APP_get_cert_path("example.org", kCertBase);
    // A wrong passphrase must give an empty key and must also stop before the public files are
    // written, or a record could appear for a key that can't be used.
    EXPECT_FALSE(UTL_dkim_load_domain_key(APP_get_cert_path("example.org", kCertKey), "wrong", base));
    EXPECT_FALSE(fs::exists(base + ".pub"));

    DkimKey loaded = UTL_dkim_load_domain_key(APP_get_cert_path("example.org", kCertKey), "s3cret pass", base);
    ASSERT_TRUE(loaded);
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative values mean different or not
    // comparable, so the result is compared with 1 and not taken as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), key.get()), 1);
    const std::string pub = read_file(base + ".pub");
    EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    const std::string record = read_file(base + "._domainkey");
    // "MII" is how the base64 of a DER sequence with a two-byte length starts: bytes 30 82 01
    // encode as "MIIB".
    ASSERT_EQ(record.rfind("v=DKIM1; p=MII", 0), 0u) << record;
    // The prefix "v=DKIM1; p=" has 11 characters, so the search starts behind its blank. A '-'
    // found after it would mean that the PEM marker lines were copied into the record.
    EXPECT_EQ(record.find_first_of("\r\n -", 11), std::string::npos);  // one line, body only

    // The record is the public key of the domain's key.
    const std::string der = unbase64(record.substr(11));
    // d2i_PUBKEY moves the pointer it is given, hence the separate `p`; `der` has to stay alive
    // until the call returns.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* from_record = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(from_record, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(from_record, key.get()), 1);
    EVP_PKEY_free(from_record);

    // Present files are left alone; no clear copy of the key appears.
    write_file(base + "._domainkey", "v=DKIM1; p=OLD");
    // The key is the same as at the first load, so even a record with other content must survive.
    // A changed key is the opposite case, covered by the next test.
    EXPECT_TRUE(UTL_dkim_load_domain_key(APP_get_cert_path("example.org", kCertKey), "s3cret pass", base));
    EXPECT_EQ(read_file(base + "._domainkey"), "v=DKIM1; p=OLD");
    // The enciphered key file passes this search because its label has "ENCRYPTED" between "BEGIN"
    // and "PRIVATE KEY". Only a key written out in clear would match.
    for (auto& e : fs::directory_iterator(store))
        EXPECT_EQ(read_file(e.path()).find("BEGIN PRIVATE KEY"), std::string::npos) << e.path();
    // Loading must also leave the key file's mode as write_key set it, readable and writable by
    // the owner alone.
    struct stat st{};
    ASSERT_EQ(::stat((store / "example.org.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Short paths give no key.
    EXPECT_FALSE(UTL_dkim_load_domain_key("a.k", "", base));
}

TEST_F(Dkim, RecordsWrittenAtStartAndAfterAKeyChange)
{
    // Served: example.org (with a key), example.net (without one), and
    // names that are never signed for.
    write_key("example.org");
    cmap_domains.replace({{"example.org", "x"}, {"example.net", "x"}, {"127.0.0.1", "x"}, {"localhost", "x"},
                          {"default", "x"}});
    // The result counts domains with a key: five names are served, but only example.org has a key
    // file, so 1 is expected.
    EXPECT_EQ(APP_dkim_write_records(), 1);
    const std::string base = APP_get_cert_path("example.org", kCertBase);
    const std::string first = read_file(base + "._domainkey");
    ASSERT_EQ(first.rfind("v=DKIM1; p=MII", 0), 0u) << first;
    EXPECT_FALSE(fs::exists(store / "example.net._domainkey"));
    EXPECT_FALSE(fs::exists(store / "localhost._domainkey"));

    // A deleted record comes back at the next start.
    fs::remove(base + "._domainkey");
    EXPECT_EQ(APP_dkim_write_records(), 1);
    // The record depends on the key alone, so rebuilding it from the unchanged key must give the
    // same bytes.
    EXPECT_EQ(read_file(base + "._domainkey"), first);

    // The key is replaced: the public key and the record follow it.
    key.reset(EVP_RSA_gen(2048));
    // Only the key file is overwritten. The .pub and ._domainkey files of the old key still lie
    // beside it, so the load below has to notice that they no longer match.
    write_key("example.org");
    EXPECT_TRUE(UTL_dkim_load_domain_key(APP_get_cert_path("example.org", kCertKey), "", base));
    const std::string second = read_file(base + "._domainkey");
    EXPECT_NE(second, first);
    const std::string der = unbase64(second.substr(11));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* from_record = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(from_record, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(from_record, key.get()), 1);
    EVP_PKEY_free(from_record);
    // TearDown clears the folder map but not the domain map, so it is emptied here.
    cmap_domains.clear();
}

TEST_F(Dkim, SignedMessageVerifiesAndCoversTheWholeBody)
{
    write_key("example.org");
    const std::string body_text(5000, 'x');
    const std::string headers =
        "Received: from a\r\nReceived: from b\r\n"
        "From: Ann <ann@example.org>\r\n"
        "Subject: a folded\r\n\tsubject line\r\n"
        "To: bob@example.net\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n";
    // The body ends in three CRLFs. Simple body canonicalization keeps one of them in the hash,
    // while the file itself must keep all three.
    const std::string original = headers + body_text + "\r\n\r\n\r\n";
    const fs::path msg = root / "m.eml";
    write_file(msg, original);

    // The time is passed in, so the t= tag is predictable and can be matched literally below.
    ASSERT_EQ(qor::dkim_sign_file(msg.string(), "qorms", "example.org", 1700000000), 1);
    const std::string signed_text = read_file(msg);
    ASSERT_GT(signed_text.size(), original.size());
    // The header is put in front, so the growth in size is its length: the first `added.size()`
    // bytes are new and the rest must be the original.
    const std::string added = signed_text.substr(0, signed_text.size() - original.size());
    EXPECT_EQ(signed_text.substr(added.size()), original);  // the message follows byte for byte

    // Five lines; no l= tag.
    std::smatch m;
    // regex_match has to cover all of `added`, so an extra line or tag fails. The h= list has its
    // own order, with To before Subject although the message has them the other way round, and
    // Received is not signed. The first group takes 44 characters, the base64 length of a 32-byte
    // SHA-256.
    const std::regex shape(
        "DKIM-Signature: v=1; a=rsa-sha256; q=dns/txt; c=simple/simple;\r\n"
        " s=qorms; d=example.org; t=1700000000;\r\n"
        " h=From:To:Subject:Content-Type;\r\n"
        " bh=([A-Za-z0-9+/=]{44});\r\n"
        " b=([A-Za-z0-9+/=\r\n ]+);\r\n");
    ASSERT_TRUE(std::regex_match(added, m, shape)) << added;
    // Base64 can't cause a false hit here. In front of a single '=' only characters whose value is
    // a multiple of 4 can stand, in front of "==" only multiples of 16, and 'l' has the value 37.
    EXPECT_EQ(added.find("l="), std::string::npos);

    // A 2048-bit signature: 344 characters as 76, 76, 76, 76 and 40, each
    // continuation line starting with one blank.
    const std::string b = m[2].str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = b.find("\r\n", start)) != std::string::npos; start = end + 2) lines.push_back(b.substr(start, end - start));
    // The last piece has no CRLF inside the group, because the pattern takes ";\r\n" after it, so
    // the loop leaves it over.
    lines.push_back(b.substr(start));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].size(), 76u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(lines[i][0], ' ');
        EXPECT_EQ(lines[i].size(), 77u);
    }
    // One leading blank and the 40 characters left over: 344 - 4 * 76 = 40.
    EXPECT_EQ(lines[4].size(), 41u);

    // The body hash covers the whole body, trailing empty lines reduced.
    std::string bh;
    // The expected hash is over 5000 + 2 bytes: the text and the single line end that remains of
    // the three.
    ASSERT_EQ(UTL_str_sha256(body_text + "\r\n", bh), 1);
    EXPECT_EQ(m[1].str(), bh);

    // The signed data: the four fields as they stand (the folded Subject with
    // its continuation line), then the header with an empty b=.
    const std::string data = "From: Ann <ann@example.org>\r\n"
                             "To: bob@example.net\r\n"
                             "Subject: a folded\r\n\tsubject line\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n" +
                             added.substr(0, added.find(" b=")) + " b=;";
    EXPECT_TRUE(verifies(data, b));
}

TEST_F(Dkim, HeaderSelectionAndShortBodies)
{
    // Bottom-most instance; a missing field gives nothing; 8-bit bytes stay.
    const std::string block = "From: first@example.org\r\nX: y\r\nfrom: second@example.org\r\n  cont\r\n"
                              "Subject: Gr\xC3\xBC\xC3\x9F\x65\r\n\r\n";
    // The lower-case "from" is found by a search for "From", and its own spelling and continuation
    // line are returned unchanged.
    EXPECT_EQ(qor::dkim_collect_header(block, "From"), "from: second@example.org\r\n  cont\r\n");
    EXPECT_EQ(qor::dkim_collect_header(block, "To"), "");
    EXPECT_EQ(qor::dkim_collect_header(block, "Subject"), "Subject: Gr\xC3\xBC\xC3\x9F\x65\r\n");

    write_key("example.org");
    // Each message is paired with the body that simple canonicalization should hash. An empty body
    // counts as a single CRLF, and a missing final line end is added for the hash.
    struct Case {
        std::string message;
        std::string hashed_body;
    } cases[] = {
        {"From: a@example.org\r\nSubject: s\r\n\r\n", "\r\n"},         // header block only
        {"From: a@example.org\r\n\r\nline", "line\r\n"},                // no final line end
        {"From: a@example.org\r\n\r\nline\r\n\r\n", "line\r\n"},
    };
    for (const Case& c : cases) {
        const fs::path msg = root / "s.eml";
        // The same path is used in each round. Writing it anew removes the signature header that
        // the round before put in front.
        write_file(msg, c.message);
        ASSERT_EQ(qor::dkim_sign_file(msg.string(), "qorms", "example.org", 1), 1);
        std::string bh;
        UTL_str_sha256(c.hashed_body, bh);
        EXPECT_NE(read_file(msg).find(" bh=" + bh + ";\r\n"), std::string::npos) << c.message;
    }
}

TEST_F(Dkim, HeaderBytesAreSignedAsTheyStandAndALoneLfLeavesTheMessageUnsigned)
{
    // A lone CR is a byte of its field, not a line end; 8-bit bytes stay.
    const std::string block = "From: a@example.org\r\nSubject: a\rb\r\nTo: Gr\xFC\xDF <b@example.net>\r\n\r\n";
    // Only CRLF ends a field, so the text after the lone CR still belongs to Subject.
    EXPECT_EQ(qor::dkim_collect_header(block, "Subject"), "Subject: a\rb\r\n");
    EXPECT_EQ(qor::dkim_collect_header(block, "To"), "To: Gr\xFC\xDF <b@example.net>\r\n");

    write_key("example.org");
    // A bare LF in a header field, in the body and as the very first byte. A valid key is in
    // place, so the LF is the only reason left to refuse.
    for (const std::string& message : {std::string("From: a@example.org\r\nSubject: a\nb\r\n\r\nbody\r\n"),
                                      std::string("From: a@example.org\r\n\r\nline\none\r\n"),
                                      std::string("\nFrom: a@example.org\r\n\r\nbody\r\n")}) {
        const fs::path msg = root / "lf.eml";
        write_file(msg, message);
        EXPECT_EQ(qor::dkim_sign_file(msg.string(), "qorms", "example.org", 1), 0) << message;
        EXPECT_EQ(read_file(msg), message);
    }
}

TEST_F(Dkim, UnsignedAndUnchangedWithoutDomainOrKey)
{
    const fs::path msg = root / "u.eml";
    const std::string original = "From: a@localhost\r\n\r\nbody\r\n";
    write_file(msg, original);
    // "LocalHost" shows that the names never signed for are compared without regard to case.
    // "nokey.example" is an ordinary name that merely has no key file.
    for (const char* domain : {"", "LocalHost", "default", "nokey.example"})
        EXPECT_EQ(qor::dkim_sign_file(msg.string(), "qorms", domain, 1), 0) << domain;
    EXPECT_EQ(qor::dkim_sign_file((root / "missing.eml").string(), "qorms", "example.org", 1), 0);
    EXPECT_EQ(read_file(msg), original);
    // Only the message and the CERTSTORE directory may be left. A leftover temporary file with an
    // extension fails here, and so would a "missing.eml" created by the call above.
    for (auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().extension(), e.path() == msg ? ".eml" : "") << e.path();
}

}  // namespace
