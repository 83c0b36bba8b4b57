// Retrying TLS read and write on non-blocking sockets, and the certificate
// name match.
#include "delivery/TlsRetry.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <thread>

#include "core/Text.h"
#include "platform/CaseFold.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits until the socket is ready for what the library asked, the slice
// ends, or the deadline passes.
void wait_for_socket(SSL* ssl, int error, Clock::time_point deadline)
{
    // The cast drops fractions of a millisecond, so a remainder under 1 ms counts as none and the
    // caller's next deadline check decides.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Capping the wait at one slice lets the caller look at its abort flag between polls, even
    // when the socket stays silent until a distant deadline.
    int slice = static_cast<int>(std::min(left, kTlsRetryPollSlice).count());
    int fd = SSL_get_fd(ssl);
    // Without a descriptor there is nothing to poll; the short sleep keeps the retry loop from
    // spinning.
    if (fd < 0) {
        std::this_thread::sleep_for(milliseconds(1));
        return;
    }
    // The direction follows what the library asked for, not the operation: a TLS read may need to
    // write first, and a write may need to read. The poll result is not needed, since the caller
    // simply tries the operation again.
    pollfd pfd{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&pfd, 1, std::max(slice, 1));
}

// Repeats `op` with the same arguments until it makes progress, fails or runs out of time. Returns
// the positive byte count, 0 when the peer closed the TLS session, or -1 for an error, an abort or
// a passed deadline.
template <class Op>
int retry(SSL* ssl, const std::atomic<int>* abort, milliseconds limit, Op op)
{
    if (ssl == nullptr) return -1;
    // Fixed once, so `limit` covers all attempts together. It is tested only after an attempt, so
    // even a zero limit gives one try.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
        // could turn a plain "want read" into a failure.
        ERR_clear_error();
        int r = op();
        if (r > 0) return r;
        int error = SSL_get_error(ssl, r);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            return -1;
        }
        if (abort != nullptr && abort->load() == 1) return -1;
        if (Clock::now() >= deadline) return -1;
        wait_for_socket(ssl, error, deadline);
        // Checked again because the flag may have been set during the wait; otherwise one more
        // transfer would be attempted.
        if (abort != nullptr && abort->load() == 1) return -1;
    }
}

// The ASCII form of a host name for comparison: lower case, one trailing
// dot dropped, non-ASCII names through IDNA. "" when it cannot be had.
std::string comparable(std::string name)
{
    // An embedded NUL would let a name appear shorter to C string code than it is, so such a name
    // has no comparable form.
    if (name.find('\0') != std::string::npos) return {};
    if (!name.empty() && name.back() == '.') name.pop_back();
    bool high = false;
    for (unsigned char c : name)
        if (c >= 0x80) high = true;
    if (high) {
        std::string ascii;
        if (!UTL_str_idn_to_ascii(name, ascii)) return {};
        name = ascii;
    }
    return qor::ascii_lower(name);
}

bool match_any(const std::string& pattern, const std::string* names[3])
{
    for (int i = 0; i < 3; ++i)
        if (!names[i]->empty() && UTL_tls_name_matches(pattern, *names[i])) return true;
    return false;
}

// The library allocates the UTF-8 buffer, so it is copied by its length and released here. An
// embedded NUL survives the copy and makes the later name comparison fail.
std::string asn1_to_utf8(const ASN1_STRING* s)
{
    unsigned char* out = nullptr;
    int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0 || out == nullptr) return {};
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return text;
}

} // namespace

// The time limit in milliseconds by length. Above 65,536 bytes it grows with the size: 100,000
// bytes get 200 seconds, or 800 with `large` set.
milliseconds UTL_tls_write_budget(int length, int large)
{
    if (length <= 1024) return milliseconds(15000);
    if (length <= 65535) return milliseconds(450000);
    if (length == 65536) return milliseconds(30000);
    return milliseconds(static_cast<int64_t>(length) * (large ? 8 : 2));
}

milliseconds UTL_tls_read_budget(int size)
{
    if (size <= 1024) return milliseconds(15000);
    if (size <= 65535) return milliseconds(450000);
    return milliseconds(30000);
}

int UTL_tls_write_retry_for(SSL* ssl, const void* data, int length, const std::atomic<int>* abort, milliseconds limit)
{
    if (data == nullptr || length <= 0) return -1;
    return retry(ssl, abort, limit, [&] { return SSL_write(ssl, data, length); });
}

int UTL_tls_write_retry(SSL* ssl, const void* data, int length, const std::atomic<int>* abort, int large)
{
    return UTL_tls_write_retry_for(ssl, data, length, abort, UTL_tls_write_budget(length, large));
}

int UTL_tls_read_retry_for(SSL* ssl, void* buffer, int size, const std::atomic<int>* abort, milliseconds limit)
{
    if (buffer == nullptr || size <= 0) return -1;
    return retry(ssl, abort, limit, [&] { return SSL_read(ssl, buffer, size); });
}

int UTL_tls_read_retry(SSL* ssl, void* buffer, int size, const std::atomic<int>* abort)
{
    return UTL_tls_read_retry_for(ssl, buffer, size, abort, UTL_tls_read_budget(size));
}

// Both sides are brought to the same form, so "Mail.Example.org." matches "mail.example.org". A
// name without a comparable form matches nothing.
int UTL_tls_name_matches(const std::string& pattern_text, const std::string& host_text)
{
    const std::string host = comparable(host_text);
    if (host.empty()) return 0;
    if (pattern_text.find('\0') != std::string::npos) return 0;
    std::string pattern = pattern_text;
    if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
    if (pattern.find('*') != std::string::npos) return 0;  // wildcards are not expanded
    std::string exact = comparable(pattern);
    return !exact.empty() && exact == host ? 1 : 0;
}

// Tries the subject's common names first and the DNS alternative names only when none matched. On
// a match `common_name` holds the matching name; otherwise it may still hold the last common name
// read.
int UTL_tls_match_peer_name(X509* cert, std::string* common_name, const std::string& name1,
                            const std::string& name2, const std::string& name3)
{
    if (common_name == nullptr) return 0;
    common_name->clear();
    if (cert == nullptr) return 0;
    try {
        const std::string* names[3] = {&name1, &name2, &name3};
        X509_NAME* subject = X509_get_subject_name(cert);
        int index = -1;
        // Each search resumes after the previous index, starting from -1, and the count bounds the
        // work on a subject with very many entries.
        for (int seen = 0; subject != nullptr && seen < 256; ++seen) {
            index = X509_NAME_get_index_by_NID(subject, NID_commonName, index);
            if (index < 0) break;
            X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
            const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
            if (data == nullptr) continue;
            std::string cn = asn1_to_utf8(data);
            *common_name = cn;
            if (!cn.empty() && match_any(cn, names)) return 1;
        }
        // The decoded list belongs to this function, so the loop below ends through `found`
        // instead of returning, to reach the release.
        auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        if (alt == nullptr) return 0;
        int found = 0;
        for (int i = 0; i < sk_GENERAL_NAME_num(alt) && !found; ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt, i);
            if (gn == nullptr || gn->type != GEN_DNS) continue;
            const ASN1_IA5STRING* dns = gn->d.dNSName;
            std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                              static_cast<std::size_t>(ASN1_STRING_length(dns)));
            if (!value.empty() && match_any(value, names)) {
                *common_name = value;
                found = 1;
            }
        }
        GENERAL_NAMES_free(alt);
        return found;
    } catch (...) {
        return 0;
    }
}
