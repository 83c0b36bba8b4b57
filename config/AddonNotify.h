#pragma once
// Tells the collaboration add-on that a mailbox changed: one UDP datagram
// "MAUP " + the SHA-512 of the lower-cased recipient address as 128
// lower-case hex digits (133 bytes, no terminator), sent from a socket bound
// to 127.0.0.1. Only while RIZEZUV_INTEGRATION_ENABLED is exactly "YES".
//
// The destination is 127.0.0.1 port 50502, so the datagram never leaves
// this machine; the environment variable QOR_ADDON_NOTIFY_DEST
// ("address:port") or addon_notify_set_destination() changes it.

#include <string>
#include <string_view>

// Notifies the add-on about new mail for `address` (UTF-8). Silent on any
// failure; never blocks delivery.
void APP_notify_addon_mail_update(std::string address);

// SHA-512 of the bytes of `text` as 128 lower-case hex digits in *out.
// 1, or 0 when text or out is null.
int UTL_str_sha512_hex(const char* text, std::string* out);
int UTL_str_sha512_hex(std::string_view text, std::string* out);

// Sends `text` as one datagram from a socket bound to 127.0.0.1 (port chosen
// by the system, SO_BROADCAST set) to the notification destination. True when
// the socket was made and bound (whether or not the send succeeded).
bool UTL_net_udp_broadcast(std::string text);

namespace qor {
// Replaces the destination of the notification datagrams (IPv4 text, port).
void addon_notify_set_destination(const std::string& address, unsigned short port);
}
