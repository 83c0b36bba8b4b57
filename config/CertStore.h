#pragma once
// The certificate store: per-name files in CONF/CERTSTORE (name.key, name.crt,
// name.pwd, name.chn, name.csr) and the naming rule for store names.

#include <string>

enum CertStoreFileKind : int {
    kCertKey = 0,    // name.key  private key (PEM)
    kCertCrt = 1,    // name.crt  certificate (PEM)
    kCertPwd = 2,    // name.pwd  key pass phrase, PasswordShadow form
    kCertChn = 3,    // name.chn  intermediate chain supplied by the administrator
    kCertNone = 4,   // the empty text
    kCertCsr = 5,    // name.csr  certificate request (PEM, CR LF)
    kCertName = 6,   // the store name itself
    kCertBase = 7,   // CERTSTORE/name without extension
};

// The certificate-store folder: cmap_folders "CERTSTORE", else CONF/CERTSTORE.
std::string APP_cert_store_folder();

// The store name of a domain or common name: an internationalised name in its
// punycode form; when longer than two characters, every "*." removed.
std::string APP_cert_store_name(std::string name);

// The path of one store file of `name`. The file name is looked up without
// regard to case, so an existing "Example.ORG.crt" answers for
// "example.org". Kind 4 and unknown kinds give "". No file is touched.
std::string APP_get_cert_path(std::string name, int kind);
