/*
 * Decides who may talk to the console's page and turns posted clicks into checked values.
 * PageCredentials takes a caller from a one-time token to a session secret, and from there to
 * short-lived tickets; the values it creates come from one random source and are compared by one
 * constant-time helper. Its lists are bounded, so old entries give way to new ones, and one mutex
 * guards them all. The free functions hold no state and judge a request's origin and its body.
 */
#include "console/PageAccess.h"

#include "console/ConsoleLoop.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace qor::console {

namespace {

// Empty values never match. This is essential, because a spent token is cleared to an empty string
// and the launcher's starts out empty: an empty token would otherwise open a session. Differing
// lengths return early, which reveals little since page_random_secret gives 64 digits each time.
bool same_secret(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct TooDeep {};

// An id the page sent: absent is 0; anything but a plain non-negative
// integer (a float, a negative number, text) is refused.
bool take_id(const nlohmann::json& j, const char* key, std::uint64_t& out)
{
    auto it = j.find(key);
    if (it == j.end()) {
        out = 0;
        return true;
    }
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool take_text(const nlohmann::json& j, const char* key, std::string& out)
{
    auto it = j.find(key);
    if (it == j.end()) {
        out.clear();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string page_random_secret()
{
    unsigned char bytes[32];
    // A failed draw gives an empty string, never a weaker secret, so each caller has to test for
    // empty before storing or handing out the result.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool page_fetch_site_allowed(std::string_view site, bool site_sent, bool page_navigation)
{
    // Browsers send "same-site" for a page on another port of the same host, so such a page is
    // refused here along with "cross-site" ones.
    if (!site_sent || site == "same-origin") return true;
    return page_navigation && site == "none";
}

bool parse_page_click(std::string_view body, PageClick& click)
{
    if (body.size() > kMaxClickBytes) return false;
    nlohmann::json j;
    try {
        // The depth is checked as the parser opens each object or array, so
        // a deep body is refused before it is built, let alone copied.
        j = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // The outermost object is reported at depth 0, so eight nested levels (0 to 7) pass
            // and opening a ninth throws.
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxClickDepth)
                throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        return false;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (!j.is_object()) return false;
    // The fields are filled in one after another, so after a false return the click may hold some
    // of the new values and must not be used.
    if (!take_id(j, "document", click.document) || !take_id(j, "modal", click.modal) || !take_text(j, "id", click.id) ||
        !take_text(j, "data", click.data))
        return false;
    auto values = j.find("values");
    if (values != j.end() && values->is_object()) click.values = std::move(*values);
    return true;
}

PageExchange PageCredentials::exchange(std::string_view token)
{
    PageExchange out;
    // Drawn before the lock is taken, so other callers do not wait for the random source. A
    // refused token simply wastes it.
    std::string secret = page_random_secret();
    std::lock_guard<std::mutex> g(mu_);
    // Every token is compared, so the time taken says nothing about which.
    const bool first = same_secret(token, token_);
    const bool launcher = same_secret(token, launcher_token_);
    bool was_spent = false;
    // The comparison stands left of the || on purpose: the other way round, a match would skip the
    // remaining comparisons.
    for (const std::string& s : spent_) was_spent = same_secret(token, s) || was_spent;
    if (!first && !launcher) {
        out.use = was_spent ? PageTokenUse::spent : PageTokenUse::unknown;
        return out;
    }
    if (secret.empty()) return out;  // no randomness: the token stays open
    if (spent_.size() >= kMaxSpent) spent_.erase(spent_.begin());
    spent_.push_back(std::string(token));
    (first ? token_ : launcher_token_).clear();
    // At 64 sessions the one unused for longest makes way, so its tab needs a new token. The
    // counter clock_ gives the order, and session_valid raises it on each use.
    if (sessions_.size() >= kMaxSessions) {
        auto least = std::min_element(sessions_.begin(), sessions_.end(),
                                      [](const Session& a, const Session& b) { return a.used < b.used; });
        sessions_.erase(least);
    }
    sessions_.push_back({secret, ++clock_});
    out.use = PageTokenUse::accepted;
    out.launcher = launcher;
    out.secret = std::move(secret);
    return out;
}

bool PageCredentials::token_open(std::string_view token)
{
    std::lock_guard<std::mutex> g(mu_);
    const bool first = same_secret(token, token_);
    const bool launcher = same_secret(token, launcher_token_);
    return first || launcher;
}

bool PageCredentials::token_spent(std::string_view token)
{
    std::lock_guard<std::mutex> g(mu_);
    bool spent = false;
    for (const std::string& s : spent_) spent = same_secret(token, s) || spent;
    return spent;
}

std::string PageCredentials::new_launcher_token()
{
    std::string token = page_random_secret();
    if (token.empty()) return {};
    std::lock_guard<std::mutex> g(mu_);
    launcher_token_ = token;
    return token;
}

bool PageCredentials::session_valid(std::string_view secret)
{
    std::lock_guard<std::mutex> g(mu_);
    // Every stored secret is compared, so the time taken says nothing about
    // which one (if any) came close.
    Session* hit = nullptr;
    for (Session& s : sessions_)
        if (same_secret(secret, s.secret)) hit = &s;
    if (!hit) return false;
    // Marks the session as the latest used, which keeps an active tab from being the one exchange
    // evicts.
    hit->used = ++clock_;
    return true;
}

std::string PageCredentials::new_ticket()
{
    std::string ticket = page_random_secret();
    if (ticket.empty()) return {};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    // Expired tickets go first, so a live one is dropped only when 16 unexpired ones remain. New
    // tickets are appended, which makes the front one the oldest.
    std::erase_if(tickets_, [&](const Ticket& t) { return t.expires <= now; });
    if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
    tickets_.push_back({ticket, now + std::chrono::minutes(1)});
    return ticket;
}

bool PageCredentials::take_ticket(std::string_view ticket)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    // The list's size stands for no match. The loop runs to its end even after a hit.
    std::size_t hit = tickets_.size();
    for (std::size_t i = 0; i < tickets_.size(); ++i)
        if (same_secret(ticket, tickets_[i].value)) hit = i;
    if (hit == tickets_.size()) return false;
    const bool fresh = tickets_[hit].expires > now;
    // The ticket is removed even when it has expired, so showing it again finds nothing; its
    // freshness is read beforehand because the entry is gone afterwards.
    tickets_.erase(tickets_.begin() + static_cast<std::ptrdiff_t>(hit));
    return fresh;
}

}  // namespace qor::console
