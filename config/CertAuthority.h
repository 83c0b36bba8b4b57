#pragma once
// The system's small certificate authority: the master CA (CONF/MASTER-CA.cer,
// MASTER-CA.key), the client-certificate CA (OWN-CA.cer, OWN-CA.key,
// OWN-CA-CHAIN.crt), server certificates in the certificate store, client
// certificates as PKCS#12, and the serial-number text.
//
// Keys, pass-phrase files and PKCS#12 files are written 0600. Serial numbers
// are random positive 16-byte values; requests and certificates are signed
// with SHA-256. A failed step removes the files it had begun.

#include <openssl/x509.h>

#include <string>

// Makes CONF/MASTER-CA.cer and CONF/MASTER-CA.key when either is missing: a
// self-signed v3 certificate with a 4096-bit RSA key (basicConstraints
// CA:TRUE, keyUsage keyCertSign and cRLSign, subject and authority key
// identifiers), the key as encrypted PKCS#8 under s_master_ca_key_pass. An
// existing pair is kept. 1 when both exist afterwards, 0 with *message set.
int APP_make_master_ca(std::string* message);

// Start-up: the master CA when missing, then the client-certificate CA files
// when OWN-CA.cer is missing. Failures are swallowed.
void APP_init_cert_store();

// Makes the store files of `common_name`: a 2048-bit RSA key (PKCS#1 PEM,
// DES-EDE3-CBC under `pass` when not empty), its .pwd (PasswordShadow of
// the pass phrase, empty file for an empty one), the .csr (CR LF lines) and a
// .crt signed by the master CA, valid ten years. The certificate is a server
// certificate: basicConstraints CA:FALSE, keyUsage digitalSignature and
// keyEncipherment, extendedKeyUsage serverAuth, subject and authority key
// identifiers, and a subjectAltName naming the host in A-label form (the
// store name in lower case; with "*.<name>" too for a wildcard common name;
// IP:127.0.0.1 beside "localhost"; an IPv4 literal as an IP entry). A common
// name that is no host name gets no subjectAltName, unless `alt_name` asks
// for "DNS:<store name>". With `alt_name` the request carries the
// subjectAltName as well. 1 made (message: the success text), 0 failed
// (message: the failure text, or empty).
int UTL_ssl_make_certificate(std::string* message, std::string pass, std::string common_name,
                             std::string country, std::string state, std::string locality,
                             std::string organisation, std::string unit, std::string email,
                             int alt_name);

// Builds a client certificate signed by the CA files `ca_cert_file` and
// `ca_key_file` (names inside CONF) and packs it with its key into a DER
// PKCS#12 under `export_password` with the friendly name "<cn>'s
// certificate". 1 with *p12 and *serial_text set, 0 with *message set.
int APP_ssl_build_client_pkcs12(std::string* message, const std::string& ca_cert_file,
                                const std::string& ca_key_file, const std::string& ca_pass,
                                const std::string& export_password, const std::string& common_name,
                                const std::string& unit, const std::string& email,
                                std::string* serial_text, std::string* p12);

// As APP_ssl_build_client_pkcs12, then writes info.p12 (0600) into the
// account's HOMEPATH when the account exists. A missing account or an
// unwritable file leaves no file and does not change the result.
int UTL_ssl_make_client_certificate(std::string* message, std::string ca_cert_file,
                                    std::string ca_key_file, std::string ca_pass,
                                    std::string export_password, std::string common_name,
                                    std::string unit, std::string email, std::string* serial_text,
                                    std::string user, std::string domain);

// Appends the certificate's serial number to *text as upper-case two-digit
// hexadecimal bytes joined by "-", every byte in big-endian order (at most
// 128). 1, or 0 without output, certificate or serial.
int UTL_ssl_get_cert_serial(const X509* cert, std::string* text);

// Reads a PEM private key with `pass` and writes it unencrypted (PKCS#8 PEM,
// 0600) to `output_file`. 1 written, 0 with *message set.
int RipRsaPrivateKeyPass(std::string* message, std::string pass, std::string key_file,
                         std::string output_file);

// Loader step: makes the master CA files in `conf_folder` when missing (the
// folder must be the registered CONF folder). Fits the configuration
// loader's `write_master_ca` service.
void APP_config_write_master_ca(const std::string& conf_folder);

// Loader step: sets s_tls_crt_file, s_tls_key_file, s_tls_chn_file and
// s_tls_pwd_file from the primary domain's store paths; when neither the
// certificate nor the key exists, makes them (no pass phrase, "US",
// "CALIFORNIA", "SAN FRANCISCO", the postmaster address, no alternative
// name in the request), emptying the certificate and key paths when that fails. The chain
// and pass-phrase paths are set whether or not their files exist yet. Fits
// the loader's `primary_domain_certificates` service.
void APP_config_primary_domain_certificates(const std::string& primary_domain);
