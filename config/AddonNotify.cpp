// The add-on's mailbox-change datagram.
#include "config/AddonNotify.h"

#include "core/AppState.h"

#include <openssl/sha.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Guards the three variables below it, so that a reader gets an address and a port that were set
// together.
std::mutex g_dest_mutex;
std::string g_dest_address = "127.0.0.1";
unsigned short g_dest_port = 50502;
// True once the environment variable has been looked at or a destination was set by call; from
// then on the variable is not consulted again.
bool g_env_read = false;

void destination(std::string& address, unsigned short& port)
{
    std::lock_guard<std::mutex> g(g_dest_mutex);
    if (!g_env_read) {
        g_env_read = true;
        if (const char* env = std::getenv("QOR_ADDON_NOTIFY_DEST")) {
            std::string s = env;
            std::size_t colon = s.rfind(':');
            if (colon != std::string::npos && colon > 0) {
                long p = std::strtol(s.c_str() + colon + 1, nullptr, 10);
                if (p > 0 && p < 65536) {
                    g_dest_address = s.substr(0, colon);
                    g_dest_port = static_cast<unsigned short>(p);
                }
            }
        }
    }
    // Copied out under the lock, so the caller does its socket work without holding it.
    address = g_dest_address;
    port = g_dest_port;
}

} // namespace

namespace qor {
void addon_notify_set_destination(const std::string& address, unsigned short port)
{
    std::lock_guard<std::mutex> g(g_dest_mutex);
    // Marks the environment as read, or the first datagram after this call would let the variable
    // replace the values set here.
    g_env_read = true;
    g_dest_address = address;
    g_dest_port = port;
}
} // namespace qor

int UTL_str_sha512_hex(std::string_view text, std::string* out)
{
    if (!out) return 0;
    unsigned char digest[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * SHA512_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        // High half first: the byte 0xA5 becomes "a5".
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    *out = std::move(s);
    return 1;
}

int UTL_str_sha512_hex(const char* text, std::string* out)
{
    // Must come before the string_view is built, since building one from a null pointer is
    // undefined behaviour.
    if (!text) return 0;
    return UTL_str_sha512_hex(std::string_view(text), out);
}

bool UTL_net_udp_broadcast(std::string text)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    std::string address;
    unsigned short port = 0;
    destination(address, port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Only dotted IPv4 text converts. With a host name as destination nothing is sent, yet the
    // result is still true.
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1)
        (void)::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return true;
}

void APP_notify_addon_mail_update(std::string address)
{
    try {
        if (cmap_config.value("RIZEZUV_INTEGRATION_ENABLED") != "YES") return;
        // Folds ASCII letters only; the bytes of other UTF-8 characters go into the hash as they
        // came.
        for (char& c : address)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string digest;
        if (!UTL_str_sha512_hex(std::string_view(address), &digest)) return;
        UTL_net_udp_broadcast("MAUP " + digest);
    } catch (...) {
        // Delivery goes on as if the datagram had been sent.
    }
}
