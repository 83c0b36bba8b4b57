#pragma once
// Small blocking network routines for the console's diagnostics and the
// downloads from the maker's utility web service: a port probe, an SMTP
// greeting probe and a one-request HTTP/1.1 client (plain, or TLS with a
// verified certificate).
//
// Every connect, read and write is bounded (kNetConnectTimeout,
// kNetIoTimeout); nothing here waits without a limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qor {

inline constexpr std::chrono::milliseconds kNetConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kNetIoTimeout{30000};
// A response body larger than this is refused (published rule files and
// look-up answers are a few kilobytes).
inline constexpr std::size_t kHttpBodyLimit = 8u * 1024 * 1024;

// The parts of an HTTP response as the client reads them; exposed for tests.
struct HttpResponseHead {
    int status = 0;              // 0: no valid status line
    bool chunked = false;        // Transfer-Encoding: chunked
    long long content_length = -1;
};
// Parses the header text (status line and fields, without the blank line).
bool http_parse_head(std::string_view head, HttpResponseHead& out);
// Decodes a complete chunked body (chunk extensions and trailer fields read
// past). True with `out` set; false when the text is not a complete chunked
// body.
bool http_decode_chunked(std::string_view raw, std::string& out);

}  // namespace qor

// The probes work only while this answers true (the console fills it: the
// mail service is known to be running and the process is not shutting down).
// Unset, the probes answer 0 at once.
void UTL_net_set_probe_gate(std::function<bool()> gate);

// 1 when a TCP connection to host:port is accepted (connect_only 1), or when
// the first reply (up to 255 bytes) holds the product name (connect_only 0);
// otherwise 0. 0 at once outside the probe gate. A socket that cannot be made
// at all sends the notice N173.
int UTL_net_probe_port(const std::string& host, int port, int connect_only);

// Reads the greeting of the SMTP server on host port 25: 1 it starts with
// "2", -1 with "4" or "5", 0 no connection, no data or another first
// character. `banner` (may be null) receives the greeting as read (up to 255
// bytes). 0 at once while the process is shutting down.
int UTL_net_probe_smtp_banner(const std::string& host, std::string* banner);

// One HTTP/1.1 request ("Connection: Close", User-Agent "QOR-Mail-Server"):
// a GET when `body` is empty, else a form POST. The request goes over TLS on
// port 443 and to the utility web service (s_vendor_host on the port of
// i_vendor_port); the peer's certificate is verified against the system's
// authorities and the CA file s_vendor_ca_file, and the name checked. The
// socket is bound to SMTP_OUTBOUND_BIND_IP when that holds an IPv4 address.
// 1 when a complete 2xx response was read: `response` receives its body
// (appended; a chunked body decoded) and `length` its length in bytes. 0 on
// any failure (no connection, no verified TLS, no complete header, another
// status, a body cut short or too large); `length` is set in every case.
// The TLS session of the utility web service is kept and offered again.
int UTL_net_http_request(const std::string& path, const std::string& host, const std::string& body,
                         std::string& response, std::size_t& length, int port);
