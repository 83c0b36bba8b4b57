#pragma once
// One TLS read or write on a non-blocking socket, retried while the library
// asks for more network activity, within a time limit that grows with the
// size of the transfer; and the check that a peer certificate names a host.
//
// The retries wait with poll() on the connection's socket for the direction
// the library asked for (readable for WANT_READ, writable for WANT_WRITE),
// never with sleep loops; an abort flag set by another thread is seen within
// kTlsRetryPollSlice. A connection whose BIO has no socket waits 1 ms per try.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <string>

inline constexpr std::chrono::milliseconds kTlsRetryPollSlice{50};

// Time limits. Write: up to 1,024 bytes 15 s; up to 65,535 bytes 450 s;
// exactly 65,536 bytes 30 s; longer, the length in milliseconds times 8 with
// `large`, times 2 without. Read, by buffer size: up to 1,024 bytes 15 s; up
// to 65,535 bytes 450 s; larger 30 s.
std::chrono::milliseconds UTL_tls_write_budget(int length, int large);
std::chrono::milliseconds UTL_tls_read_budget(int size);

// SSL_write of `length` bytes, repeated with the same data while it reports
// WANT_READ or WANT_WRITE, until it succeeds, `abort` reads 1, or the time
// limit has passed. Returns the last SSL_write result: the bytes written, or
// -1 (also for an error other than WANT_READ/WANT_WRITE, at once).
int UTL_tls_write_retry(SSL* ssl, const void* data, int length, const std::atomic<int>* abort, int large);
// The same with an explicit time limit.
int UTL_tls_write_retry_for(SSL* ssl, const void* data, int length, const std::atomic<int>* abort,
                            std::chrono::milliseconds limit);

// SSL_read into `buffer`, repeated likewise. Returns the bytes read, 0 when
// the peer closed the TLS connection, or -1.
int UTL_tls_read_retry(SSL* ssl, void* buffer, int size, const std::atomic<int>* abort);
int UTL_tls_read_retry_for(SSL* ssl, void* buffer, int size, const std::atomic<int>* abort,
                           std::chrono::milliseconds limit);

// 1 when the certificate names one of the host names `name1` to `name3`
// (empty names are skipped): first its subject's commonName entries, then
// its subjectAltName DNS entries. Names compare without regard to ASCII case
// in their ASCII (punycode) form, so a Unicode host name matches its A-label
// in the certificate; one trailing dot is ignored. Wildcards are not
// expanded: "*.example.org" matches no host name, so a certificate names a
// host only by the host's own name. A name holding a NUL byte never matches.
// *common_name receives the last commonName seen (UTF-8), or the matching
// DNS entry when the match came from subjectAltName; it is emptied first.
// 0 without output pointer or certificate.
int UTL_tls_match_peer_name(X509* cert, std::string* common_name, const std::string& name1,
                            const std::string& name2, const std::string& name3);

// The comparison of one certificate name with one host name (the rules
// above). 1 match, 0 not.
int UTL_tls_name_matches(const std::string& pattern, const std::string& host);
