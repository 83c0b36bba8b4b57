#pragma once
// Who may use the console's page server.
//
// A one-time address carries a token. The page exchanges it once for a
// session secret that it keeps itself (per tab, in its own storage) and
// sends in the "X-Qor-Console" header of every call; the event stream, which
// cannot send headers, opens with a one-time ticket fetched with that header.
// Nothing is ever a cookie: a browser sends a host's cookies to every port of
// that host, so any program listening on another 127.0.0.1 port would read
// them, and could overwrite them.
//
// A token opens one page: once exchanged it is spent. Two are open at a
// time: the first one (until its first use), which the console writes into
// its address file, and the launcher's; both files only the console's user
// may read. Using the launcher's token makes a fresh one for the next tab.
// No token is ever printed, and none needs to stand on a command line,
// where every user of the machine may read it. Secrets stay good while the console runs, so a reloaded tab takes
// over again. Every comparison of a secret runs in constant time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qor::console {

struct PageClick;

// 256 random bits as 64 lower-case hex digits; empty when no randomness.
std::string page_random_secret();

// A `Sec-Fetch-Site` value the console accepts: none sent (not a browser, or
// an old one), "same-origin", or for the page itself "none" (the user opened
// it: typed, bookmarked, reloaded).
bool page_fetch_site_allowed(std::string_view site, bool site_sent, bool page_navigation);

// A posted click's JSON body: `document` and `modal` exact non-negative
// integers (0 when absent), `id` and `data` strings, `values` an object.
// Bodies past `kMaxClickBytes` or nested deeper than `kMaxClickDepth` are
// refused before anything is copied; false on any fault.
constexpr std::size_t kMaxClickBytes = 16u << 20;
constexpr int kMaxClickDepth = 8;
bool parse_page_click(std::string_view body, PageClick& click);

// What became of a token shown for an exchange.
enum class PageTokenUse {
    accepted,  // a secret was made; the token is spent
    spent,     // a token that opened a page already
    unknown,   // anything else
};

struct PageExchange {
    PageTokenUse use = PageTokenUse::unknown;
    bool launcher = false;  // the launcher's token was used: make a new one
    std::string secret;     // set when accepted
};

class PageCredentials {
public:
    // `token` is the first one (the address file's).
    explicit PageCredentials(std::string token) : token_(std::move(token)) {}

    // A new session secret for an open token, which is then spent.
    PageExchange exchange(std::string_view token);
    // True while `token` may still be exchanged (nothing is spent).
    bool token_open(std::string_view token);
    // True when `token` opened a page already (one of the last few).
    bool token_spent(std::string_view token);
    // A fresh launcher token in place of the one before (which no longer
    // opens anything); empty when no randomness.
    std::string new_launcher_token();
    bool session_valid(std::string_view secret);
    // A one-time ticket for the event stream, good for a minute.
    std::string new_ticket();
    // True once for a ticket from new_ticket (it is used up).
    bool take_ticket(std::string_view ticket);

private:
    struct Session {
        std::string secret;
        std::uint64_t used = 0;  // order of last use: the least used goes first
    };
    struct Ticket {
        std::string value;
        std::chrono::steady_clock::time_point expires;
    };
    static constexpr std::size_t kMaxSessions = 64;
    static constexpr std::size_t kMaxTickets = 16;
    static constexpr std::size_t kMaxSpent = 32;

    std::mutex mu_;
    std::string token_;           // the first token; empty once spent
    std::string launcher_token_;  // the launcher's; empty until made
    std::vector<std::string> spent_;  // tokens that opened a page, newest last
    std::vector<Session> sessions_;
    std::vector<Ticket> tickets_;
    std::uint64_t clock_ = 0;
};

}  // namespace qor::console
