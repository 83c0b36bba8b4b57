#pragma once
// The outbound SMTP client: delivers one queued message file to one
// recipient on another host.
//
// UTL_smtp_deliver_email finds the hosts (MX records in preference order,
// the domain's own address when it has no MX, an address literal, or the
// configured relay), connects on port 25 (the relay's port for the relay),
// speaks EHLO in every slot (HELO on a 5xx or no reply to EHLO and with
// SMTP_USE_HELO "YES"),
// AUTH PLAIN towards the relay, STARTTLS when the peer offers it, and sends
// the file dot-stuffed in 4,096-byte chunks. It runs on the queue worker's
// thread; the slot's record (p_outbox_slots) carries the socket while plain
// I/O is under way, so the watchdog can break a stalled connection, and the
// slot's abort flag stops a TLS transfer.
//
// Results (DeliveryResult): 1 delivered, -1 permanent failure, -2 temporary
// failure, -3 the peer cannot take an internationalised message, 0 no host
// gave a result. `message` receives the peer's reply or a fixed text,
// `description` what was tried; both are single-line, console-safe texts.
// Texts from the peer are cut to a bounded length in both. A greeting that
// is not a well-formed reply, or does not end within the read limits, is a
// temporary failure, like a dropped connection.
//
// `delivered`, when given, is called the moment the peer has answered 250
// to the end of data, before QUIT: the caller records the success there, so
// a crash during QUIT cannot send the message twice.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

int UTL_smtp_deliver_email(const std::string& message_path, const std::string& mail, const std::string& rcpt,
                           std::string& message, const std::atomic<int>* abort_flag, std::string& description,
                           int use_relay, const std::string& bind, const std::string& ehlo,
                           const std::string& subject, int slot,
                           const std::function<void()>& delivered = {});

// Whether this server itself listens for SMTP on `port` at the IPv4 address
// `address` (a local address; a listener on the wildcard address covers all
// of them). Installed by the executable's main; until then nothing counts as
// a listener of ours.
void APP_smtp_client_register_listener_check(std::function<int(const std::string& address, int port)> check);

namespace qor::smtp_client {

// The reply code as the client reads it: the text before the first blank, or
// before the first "-" when that gives digits, cut to three characters.
std::string reply_code(std::string_view reply);

// True when `reply` holds a whole reply: it ends with a line break and its
// last line is a final line ("250 text", "250").
bool reply_complete(std::string_view reply);

// The message text as it goes out after DATA, with the line state carried
// across chunks: every line ending (CR LF, a bare CR, a bare LF) is sent as
// CR LF, so no receiver can find an end of data inside the message, and
// every line that begins with "." goes out with one more "." in front.
class DotStuffer {
public:
    void feed(const char* data, std::size_t length, std::string& out);
    // The end-of-data line to send after the last chunk: ".\r\n" when the
    // message ended with a line break, else "\r\n.\r\n".
    std::string terminator() const;

private:
    bool at_line_start_ = true;
    bool pending_cr_ = false;  // a CR whose line ending is not yet written
};

}  // namespace qor::smtp_client
