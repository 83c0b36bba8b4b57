#pragma once
// DKIM keys and signing of mail sent by authenticated accounts.
//
// A domain's signing key is the private key of its certificate in the
// certificate store (<CERTSTORE>/<domain>.key, its pass phrase in
// <domain>.pwd). The first time the key is loaded, two files are written
// beside it (and again at service start, or when the key has been
// replaced): <domain>.pub (the public key, PEM SubjectPublicKeyInfo) and
// <domain>._domainkey, the TXT record text to publish under
// <selector>._domainkey.<domain>: "v=DKIM1; p=<base64 of the public key>",
// one line without a line end. The console shows that file.
//
// A message is signed only when the domain publishes a record under the
// selector and that record equals the stored one (ignoring case; a missing
// stored record does not stop signing). The signature: rsa-sha256,
// simple/simple, h=From:To:Subject:Content-Type, the whole body hashed (no
// l= tag, so nothing can be appended after signing without breaking it),
// b= folded at 76 characters.
//
// The private key is deciphered in memory only and never written in clear.

#include <openssl/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

struct DkimKeyFree {
    void operator()(EVP_PKEY* key) const;
};
using DkimKey = std::unique_ptr<EVP_PKEY, DkimKeyFree>;

// Signs the message file for `domain` under `selector` when the domain
// publishes the matching record. 1 signed, or left unsigned because the
// domain publishes no record or a different one; 0 left unsigned and
// unchanged for any other reason (no domain, "default", "localhost", no key,
// unreadable file).
int UTL_dkim_sign_email(const std::string& message_path, const std::string& selector, const std::string& domain);

// The RSA private key of `key_path` (deciphered with `pass_phrase` when that
// is not empty); writes <base_path>.pub and <base_path>._domainkey when
// <base_path>.pub does not exist or holds another key (the key was replaced),
// or the record file is missing. Null when either path has four characters
// or fewer, the file cannot be read, the pass phrase is wrong or the key is
// not RSA.
DkimKey UTL_dkim_load_domain_key(const std::string& key_path, const std::string& pass_phrase,
                                 const std::string& base_path);

// Writes the public key and the record text to publish (see above) for every
// served domain (cmap_domains) that has a key in the certificate store,
// where they are missing or belong to a replaced key. Run at service start.
// Returns the number of domains whose key could be loaded.
int APP_dkim_write_records();

// 1 and the base64 RSA-SHA256 (PKCS#1 v1.5) signature of `data` with the
// domain's key in `out`, a CR LF after every 76 characters; 0 on any failure.
int UTL_dkim_sign_data(std::string_view data, std::string& out, const std::string& domain);

// 1 and the base64 SHA-256 digest of `data` (44 characters) in `out`.
int UTL_str_sha256(std::string_view data, std::string& out);

namespace qor {
// The signing of UTL_dkim_sign_email once the published record has been
// found to match: the header is built with the time `now`. Same results.
int dkim_sign_file(const std::string& message_path, const std::string& selector, const std::string& domain,
                   std::time_t now);
// The text of one header field to sign as it stands in `header_block` (its
// bottom-most instance with its continuation lines, each line ending in
// CR LF), or "" when the field is missing.
std::string dkim_collect_header(std::string_view header_block, std::string_view name);
}  // namespace qor
