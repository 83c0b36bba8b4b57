#pragma once
// TLS support shared by the mail sessions, outbound delivery and the HTTP
// client (OpenSSL 3).
//
// Server contexts. One SSL_CTX is built per certificate and per kind of
// context (plain server, or server that asks for a client certificate) and
// kept; every use compares the modification stamps of the files it was
// built from (certificate, key, chain, pass-phrase file, client-certificate
// CA file) and builds it again when one of them changed, appeared or went
// away. Sessions that already hold a connection keep the context they
// started with (the library counts its references).
//
// Every context: minimum TLS 1.2, the library's interoperability
// work-arounds, no renegotiation by the client, automatic ECDH curves and
// DH parameters, in TLS 1.2 only ECDHE and DHE suites with AES-GCM or
// ChaCha20-Poly1305 (TLS 1.3 as the library offers it), and the
// server-name callback that switches the connection to a store certificate
// (see UTL_tls_servername_cb).
//
// Pass phrases. The key's pass phrase is read from its ".pwd" file (the
// PasswordShadow form, deciphered with APP_decrypt_password; a text that
// does not decipher is taken as the pass phrase itself) and handed to the
// library per context while the key is loaded: there is no process-wide
// pass-phrase buffer. A pass phrase of 32 bytes or more is not used.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

// The longest pass phrase handed to the library (bytes, without the end).
inline constexpr std::size_t kTlsMaxPassPhrase = 31;

// Kinds of server context.
enum TlsContextKind : int {
    kTlsServerPlain = 0,        // SMTP: no client certificate asked for
    kTlsServerClientCert = 1,   // IMAP, POP3: a client certificate is asked for
                                // (not required) and verified against
                                // CONF/OWN-CA-CHAIN.crt only
};

// ---- thread set-up (OpenSSL 3 locks itself) -----------------------------------

// 1 set up (initialises the library once), 0 never. Called once at start-up.
int UTL_tls_thread_setup();
// 1 cleaned up (drops the cached server contexts), 0 when there was nothing.
int UTL_tls_thread_cleanup();

// ---- pass-phrase callbacks (pem_password_cb) ----------------------------------

// User data: a const std::string* holding the pass phrase. Copies it with its
// terminating zero when it fits `size` and is at most kTlsMaxPassPhrase
// bytes; returns its length, else 0 (also for an empty pass phrase, so the
// library never prompts on a terminal).
int UTL_tls_stored_passphrase_cb(char* buffer, int size, int rwflag, void* userdata);
// User data: a const std::string* holding the path of a ".pwd" file. Reads
// the file (at most 65,536 bytes), deciphers it, and copies the pass phrase
// as the callback above; 0 without buffer, user data or file.
int UTL_tls_passphrase_file_cb(char* buffer, int size, int rwflag, void* userdata);

// The pass phrase stored in a ".pwd" file: "" when the file is missing or
// empty; the deciphered text, or the text itself when it does not decipher.
std::string APP_tls_read_pass_phrase_file(const std::string& path);

// ---- server name ----------------------------------------------------------------

// Installed on every server context. When the client names a host that is
// not the primary domain (SMTP_PRIMARY_DOMAIN, compared case-insensitively),
// holds no character forbidden in domain names, and has a certificate in the
// store (APP_get_cert_path kind 1), the connection switches to that name's
// context (same kind as the context it started on). Any failure keeps the
// connection on the primary domain's certificate. Always SSL_TLSEXT_ERR_OK.
int UTL_tls_servername_cb(SSL* ssl, int* alert, void* arg);

// ---- contexts -----------------------------------------------------------------------

// The primary domain's server context of `kind` (a new reference the caller
// frees with SSL_CTX_free), from s_tls_crt_file, s_tls_key_file,
// s_tls_chn_file and s_tls_pwd_file. Null on failure, with *error_key set
// to "13" (the certificate could not be loaded), "14" (the key could not be
// loaded or does not match) or "" (another failure) when error_key is given.
SSL_CTX* APP_tls_server_context(int kind, std::string* error_key = nullptr);

// The server context of store name `name` (its files in the certificate
// store), built or reused as above. Null when the name has no certificate
// file or the context cannot be built.
SSL_CTX* APP_tls_store_context(const std::string& name, int kind);

// Forgets every cached context (tests; shutdown).
void APP_tls_forget_contexts();

// 1 when TLS can be offered to clients: the primary domain's certificate and
// key files are set and a server context can be built from them (EHLO
// STARTTLS, CAPA STLS, IMAP STARTTLS). Cheap after the first call while the
// files stay unchanged.
int APP_tls_can_offer();

// The session's verify callback for client certificates: the library's own
// verdict, unchanged.
int APP_ssl_verify_callback(int ok, X509_STORE_CTX* store);

// Registers the certificate steps of the configuration loader (master CA
// files when missing; the primary domain's store paths and certificate) with
// its services. Called once at process start, before start-up loads
// config.ini.
void APP_register_tls_config_steps();
