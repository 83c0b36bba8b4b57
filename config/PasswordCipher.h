#pragma once
// The stored form of passwords (PasswordShadow): the UTF-8 text enciphered
// with AES-256-CBC (PKCS#7 padding) under the installation's key and IV,
// written as one line of standard base64. It decodes with
//   openssl enc -aes-256-cbc -d -a -A -K <key as hex> -iv <iv as hex>
//
// The key (32 ASCII characters) and IV (16 ASCII characters) are
// installation secrets, made from RAND_bytes at the first start and kept in
// a 0600 file in the configuration folder; an installation keeps them for
// good. Nothing is built into the program. The same file holds the pass
// phrases of the two certificate-authority keys.

#include "core/AppState.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

// Installation secrets, filled by APP_init_installation_secrets.
extern qor::SharedText s_cipher_key;          // 32 ASCII characters
extern qor::SharedText s_cipher_iv;           // 16 ASCII characters
extern std::atomic<int> i_cipher_alt_key;     // cleared at start-up; the cipher does not use it
extern qor::SharedText s_master_ca_key_pass;  // pass phrase of the master CA key
extern qor::SharedText s_own_ca_key_pass;     // pass phrase of the own CA key

namespace qor {
inline constexpr const char* kInstallationSecretsFile = "installation-secrets.ini";
}

// Loads the installation secrets from CONF/installation-secrets.ini, making
// (and keeping, mode 0600) any that are missing. Existing secrets are never
// replaced. 1 when all four are known afterwards, 0 otherwise (the cipher
// then refuses to work).
int APP_init_installation_secrets(const std::string& conf_folder);

// The PasswordShadow of `text` into *out. 1, or 0 with *out unchanged (null
// out, empty text, 65,536 bytes or more, no key installed, cipher failure).
int APP_encrypt_password(std::string text, std::string* out);

// The clear text of a PasswordShadow into *out. Characters outside the
// base64 alphabet (line breaks, blanks, "=") are skipped. 1, or 0 with *out
// unchanged (null out, empty or malformed text, wrong key, bad padding).
int APP_decrypt_password(std::string text, std::string* out);

// Runs update and final of an initialised encryption context over `data`.
// False (out untouched) for no data, more than 65,535 bytes, a block size of
// 65,536 or more, or a cipher failure.
bool APP_cipher_buffer(EVP_CIPHER_CTX* ctx, const unsigned char* data, std::size_t length,
                       std::vector<unsigned char>& out);
