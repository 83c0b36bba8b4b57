// DKIM: the domain's key and its published record text, the signature of a
// message file.
#include "delivery/Dkim.h"

#include "config/CertStore.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/TextFile.h"
#include "core/Validators.h"
#include "config/Tls.h"
#include "delivery/Dns.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>
#include <vector>

// Signs message files with DKIM using an RSA key kept on disk for each domain, and stores the
// public half of that key as a PEM file and as DNS record text. UTL_dkim_sign_email compares the
// record in DNS with the stored text; qor::dkim_sign_file then hashes the body, builds the
// signature field and hands the bytes to UTL_dkim_sign_data, which returns folded base64. No key
// stays in memory between calls: each signature loads it again, and a successful load also
// refreshes the public files. APP_dkim_write_records does that refresh for the configured domains
// without signing.
void DkimKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

constexpr std::size_t kMaxFileRead = 65536;
// Bound on the folded base64 signature, line breaks counted. A 2048-bit key gives 256 bytes, so
// 344 characters in 5 lines, 352 with the breaks; an 8192-bit key gives 1368 characters before
// folding and is refused.
constexpr std::size_t kMaxEncoded = 1024;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string base64(const unsigned char* data, std::size_t size)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
    // hence the extra byte, which the resize drops. A 32-byte digest takes 4 * 11 + 1 = 45 bytes
    // and yields 44 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The pass-phrase callback's user data is the pass phrase itself.
int pass_phrase_cb(char* buffer, int size, int, void* userdata)
{
    const auto* pass = static_cast<const std::string*>(userdata);
    // A pass phrase must be shorter than OpenSSL's buffer; one that does not fit is refused whole,
    // since a shortened one could not decrypt the key. The result carries the length, so no
    // terminator is copied.
    if (pass == nullptr || pass->empty() || size <= 0 || pass->size() >= static_cast<std::size_t>(size)) return 0;
    std::memcpy(buffer, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

// "v=DKIM1; p=" and the base64 body of a PEM public key.
std::string record_from_pem(const std::string& pem)
{
    std::string body;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(start, end - start);
        start = end + 1;
        // PEM text with CR LF line ends gives the same record as text with LF alone.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("-----", 0) == 0) continue;  // the two marker lines
        body += line;
    }
    std::size_t b = body.find_first_not_of(" \t\r\n");
    std::size_t e = body.find_last_not_of(" \t\r\n");
    body = b == std::string::npos ? std::string() : body.substr(b, e - b + 1);
    return "v=DKIM1; p=" + body;
}

// Writes <base>.pub and the record <base>._domainkey from `key` when the
// stored public key is missing or is not this key's (the key was replaced),
// or when the record is missing. Files that already match are not touched.
void write_public_record(EVP_PKEY* key, const std::string& base_path)
{
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) return;
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    // The BIO owns the bytes behind data, so they are copied while it still exists.
    const std::string pub(data, size > 0 ? static_cast<std::size_t>(size) : 0);
    const std::string pub_path = base_path + ".pub";
    const std::string record_path = base_path + "._domainkey";
    std::string stored;
    if (UTL_fs_file_exists(pub_path)) UTL_fs_read_text_file_uncached(pub_path, stored);
    // Both keys are compared as record text, not as PEM bytes, so different line ends alone cause
    // no rewrite. An empty stored file counts as a missing one.
    if (!stored.empty() && record_from_pem(stored) == record_from_pem(pub) && UTL_fs_file_exists(record_path))
        return;
    if (UTL_fs_write_to_file(pub, pub_path, 0644) != 1) return;
    stored.clear();
    UTL_fs_read_text_file_uncached(pub_path, stored);
    UTL_fs_write_to_file(record_from_pem(stored), record_path, 0644);
}

// Folds only A to Z, whatever the locale; bytes above 127 must match exactly.
bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string trim(std::string_view s)
{
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// The body as simple canonicalization sees it: empty lines at its end
// removed, ending in one CR LF; an empty body is a lone CR LF.
std::string canonical_body(std::string body)
{
    if (body.empty()) return "\r\n";
    // The closing CR LF comes first so that the loop can work in whole pairs: "a" followed by
    // three CR LF loses two bytes a turn until one CR LF is left, and a body of blank lines
    // shrinks to a single CR LF.
    if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) body += "\r\n";
    while (body.size() >= 4 && body.compare(body.size() - 4, 4, "\r\n\r\n") == 0) body.resize(body.size() - 2);
    return body;
}

}  // namespace

namespace qor {

// Returns the field byte for byte, folded lines included, as simple canonicalization requires, or
// an empty string when the name does not occur. With "To: a" and further down "To: b" continued by
// " c", the result for "To" is the second field with both its lines, each ended by CR LF.
std::string dkim_collect_header(std::string_view header_block, std::string_view name)
{
    // Lines end at CR LF only: a lone CR is a byte of its line and is
    // signed as it stands, as every other byte of the field.
    std::string found, current;
    bool collecting = false;
    std::size_t pos = 0;
    while (pos < header_block.size()) {
        std::size_t end = header_block.find("\r\n", pos);
        if (end == std::string_view::npos) end = header_block.size();
        std::string_view line = header_block.substr(pos, end - pos);
        // After a last line without CR LF this puts pos beyond the block, which ends the loop.
        pos = end + 2;
        if (line.empty()) continue;
        if (collecting && (line[0] == ' ' || line[0] == '\t')) {
            current.append(line).append("\r\n");
            found = current;
            continue;
        }
        collecting = false;
        std::size_t colon = line.find(':');
        // Blanks before the colon are ignored for the match only; the line is kept unchanged.
        if (colon != std::string_view::npos && iequal(trim(line.substr(0, colon)), name)) {
            // A later instance replaces an earlier one: verifiers take the
            // bottom-most field of a name.
            current.assign(line).append("\r\n");
            found = current;
            collecting = true;
        }
    }
    return found;
}

// Returns 1 when the file was replaced by its signed form, and 0 when no signature was added.
int dkim_sign_file(const std::string& message_path, const std::string& selector, const std::string& domain,
                   std::time_t now)
{
    try {
        if (domain.empty() || iequal(domain, "default") || iequal(domain, "localhost")) return 0;
        std::string header, whole;
        if (UTL_email_read_header(message_path, &header, &whole) <= 0 || whole.empty()) return 0;
        // A lone LF is a line end to some verifiers and not to others: no
        // signature over it could verify everywhere, so such a message is
        // left unsigned.
        for (std::size_t lf = whole.find('\n'); lf != std::string::npos; lf = whole.find('\n', lf + 1))
            if (lf == 0 || whole[lf - 1] != '\r') return 0;

        // The order must stay that of the h= list below, because a verifier gathers the fields in
        // that order. A field the message lacks adds nothing here but is still named in h=, so
        // adding it later breaks the signature.
        std::string signed_headers;
        for (const char* name : {"From", "To", "Subject", "Content-Type"})
            signed_headers += dkim_collect_header(header, name);

        // The length of header serves as the offset of the body, so header must be an exact prefix
        // of whole, with the blank line that closes it.
        const std::string body = canonical_body(header.size() < whole.size() ? whole.substr(header.size()) : "");
        std::string body_hash;
        if (!UTL_str_sha256(body, body_hash)) return 0;

        // The same string is signed and later written, because simple canonicalization lets no
        // byte differ between the two. The blank that starts each further line makes it a
        // continuation of the field.
        const std::string lines = "DKIM-Signature: v=1; a=rsa-sha256; q=dns/txt; c=simple/simple;\r\n"
                                  " s=" + selector + "; d=" + domain + "; t=" + std::to_string(static_cast<long long>(now)) +
                                  ";\r\n"
                                  " h=From:To:Subject:Content-Type;\r\n"
                                  " bh=" + body_hash + ";\r\n";
        std::string signature;
        // The signature field is signed last, with b= empty and without a closing CR LF, which is
        // the form a verifier rebuilds after cutting out the value.
        if (!UTL_dkim_sign_data(signed_headers + lines + " b=;", signature, domain)) return 0;
        std::string folded;
        // The signature arrives in lines parted by CR LF; a blank after each LF keeps them inside
        // the field. Verifiers ignore white space within b=, so it can be added after signing.
        for (char c : signature) {
            folded += c;
            if (c == '\n') folded += ' ';
        }
        const std::string signed_message = lines + " b=" + folded + ";\r\n" + whole;
        // Through a temporary file renamed over the message: a failure leaves
        // the unsigned message whole.
        return UTL_fs_write_to_file(signed_message, message_path) == 1 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace qor

// Returns the RSA private key, owned by the caller, or null on failure or for another key type. A
// failure to write the public files is not reported: the key is returned all the same.
DkimKey UTL_dkim_load_domain_key(const std::string& key_path, const std::string& pass_phrase,
                                 const std::string& base_path)
{
    try {
        if (key_path.size() <= 4 || base_path.size() <= 4) return nullptr;
        std::string pem;
        if (UTL_fs_read_text_file_uncached(key_path, pem) <= 0) return nullptr;
        std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!in) return nullptr;
        std::string pass = pass_phrase;
        // The BIO reads straight from pem, so pem can be wiped only after this call. Passing a
        // callback also keeps OpenSSL from asking for a pass phrase at the terminal.
        DkimKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, pass_phrase_cb, &pass));
        OPENSSL_cleanse(pem.data(), pem.size());
        OPENSSL_cleanse(pass.data(), pass.size());
        if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;

        write_public_record(key.get(), base_path);
        return key;
    } catch (...) {
        return nullptr;
    }
}

// The result counts the keys that loaded, including those whose public files already matched and
// were left alone.
int APP_dkim_write_records()
{
    int written = 0;
    std::set<std::string> seen;
    const auto domains = cmap_domains.snapshot();
    for (const auto& entry : *domains) {
        const std::string& name = entry.first;
        if (name.empty() || UTL_net_is_ipv4_address(name) || iequal(name, "default") || iequal(name, "localhost"))
            continue;
        const std::string key_path = APP_get_cert_path(name, kCertKey);
        const std::string base_path = APP_get_cert_path(name, kCertBase);
        // Domains that resolve to the same certificate base path share one key, which is handled
        // once.
        if (key_path.empty() || base_path.empty() || !seen.insert(base_path).second) continue;
        if (!UTL_fs_file_exists(key_path)) continue;
        std::string pass = APP_tls_read_pass_phrase_file(APP_get_cert_path(name, kCertPwd));
        if (UTL_dkim_load_domain_key(key_path, pass, base_path)) ++written;
        OPENSSL_cleanse(pass.data(), pass.size());
    }
    return written;
}

// Gives the binary digest in base64, 44 characters, as the bh= tag needs it, not in hexadecimal.
int UTL_str_sha256(std::string_view data, std::string& out)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest) == nullptr) return 0;
    out = base64(digest, sizeof digest);
    return 1;
}

// Sets out, to base64 in lines of 76 characters, only when it returns 1; on failure out keeps its
// old value.
int UTL_dkim_sign_data(std::string_view data, std::string& out, const std::string& domain)
{
    try {
        const std::string key_path = APP_get_cert_path(domain, kCertKey);
        const std::string pwd_path = APP_get_cert_path(domain, kCertPwd);
        const std::string base_path = APP_get_cert_path(domain, kCertBase);
        std::string pass = APP_tls_read_pass_phrase_file(pwd_path);
        DkimKey key = UTL_dkim_load_domain_key(key_path, pass, base_path);
        OPENSSL_cleanse(pass.data(), pass.size());
        if (data.empty() || !key) return 0;

        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        std::size_t size = 0;
        // The call without a buffer asks for the largest possible size; the second one signs and
        // sets size to the real length, which is what gets encoded. With no padding chosen, RSA
        // uses PKCS #1 v1.5, as rsa-sha256 requires.
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1)
            return 0;
        std::vector<unsigned char> signature(size);
        if (EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1 ||
            size == 0)
            return 0;
        const std::string encoded = base64(signature.data(), size);
        std::string folded;
        for (std::size_t i = 0; i < encoded.size(); i += 76) {
            if (i > 0) folded += "\r\n";
            folded += encoded.substr(i, 76);
        }
        if (folded.size() >= kMaxEncoded) return 0;
        out = folded;
        return 1;
    } catch (...) {
        return 0;
    }
}

// A result of 1 does not prove that a signature was added: it also covers a record that DNS did
// not supply or that differs from the stored one, where the message stays unsigned. 0 means a
// domain that is not signed for, or a failure.
int UTL_dkim_sign_email(const std::string& message_path, const std::string& selector, const std::string& domain)
{
    try {
        // Mail without an account's domain is never signed: no question is
        // asked for it.
        if (domain.empty() || iequal(domain, "default") || iequal(domain, "localhost")) return 0;
        std::string published;
        if (UTL_dns_get_dkim_record(selector, domain, published) != 1) return 1;
        const std::string base = APP_get_cert_path(domain, kCertBase);
        std::string stored;
        if (!base.empty()) UTL_fs_read_text_file_uncached(base + "._domainkey", stored);
        // With no stored record there is nothing to compare, and signing goes ahead; loading the
        // key then writes the record for the next call.
        if (!stored.empty() && !iequal(stored, published)) return 1;
        return qor::dkim_sign_file(message_path, selector, domain, std::time(nullptr));
    } catch (...) {
        return 0;
    }
}
