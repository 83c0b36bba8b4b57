// Hourly sending limits, run-time IP list entries and the failed-login ban.
#include "delivery/LoginBans.h"
#include "server/Authentication.h"

#include "core/AppState.h"
#include "config/IpAccess.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"

#include <cstdio>
#include <mutex>
#include <optional>

namespace {

// The failed-login window and its counts. One mutex instead of a busy flag:
// a failure that arrives while another is being counted waits and is counted.
struct FailedLoginWindow {
    std::mutex mutex;
    // False makes the next failure open a new window whatever start holds, which is why a reset
    // only has to clear this flag.
    bool started = false;
    // Has a meaning only while started is true. It is a monotonic time, so setting the system
    // clock neither shortens nor extends the window.
    std::chrono::steady_clock::time_point start;
};

// The window is built on first use, and its mutex also covers the read-and-rewrite of
// cmap_failed_logins in the functions below.
FailedLoginWindow& failed_login_window()
{
    static FailedLoginWindow w;
    return w;
}

// The minutes are a literal "00", so 14:05 and 14:59 on 5 March 2024 both give "2024/03/05 1400"
// and compare equal. The stamp must stay free of ":", because the hourly count is split from it at
// the first one.
std::string format_hour_stamp(const CivilTime& t)
{
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%d/%.2d/%.2d %.2d00", t.year, t.month, t.day, t.hour);
    return buf;
}

std::string format_ban_stamp(const CivilTime& t)
{
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%d-%.2d-%.2d/%.2d:%.2d:%.2d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

// Number of non-empty pieces between "@" signs.
int count_pieces(const std::string& entry)
{
    // A piece is counted at its first character, so "@bob@?@amy" gives 3, while "@@" or an empty
    // entry gives 0.
    int n = 0;
    bool in_piece = false;
    for (char c : entry) {
        if (c == '@') {
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            ++n;
        }
    }
    return n;
}

}  // namespace

// ---- hourly limit -----------------------------------------------------------

int APP_check_domain_hourly_limit(std::string domain)
{
    return APP_check_domain_hourly_limit(std::move(domain), std::chrono::system_clock::now());
}

int APP_check_domain_hourly_limit(std::string domain, std::chrono::system_clock::time_point now)
{
    try {
        // Held from reading the limit to writing the count, so two messages cannot both take the
        // last place of an hour.
        std::lock_guard<std::recursive_mutex> g(cs_hour_limits);
        const std::string key = qor::casefold(domain);
        auto limit_text = cmap_domain_hour_limit.get(key);
        if (!limit_text) return 0;
        const int limit = UTL_str_to_int_a(*limit_text);
        CivilTime local;
        int offset = 0;
        if (!UTL_time_to_local(now, &local, &offset)) return 0;
        const std::string stamp = format_hour_stamp(local);

        return cmap_domain_hour_count.with([&](qor::TextMap& counts) -> int {
            auto it = counts.find(key);
            if (it == counts.end()) {
                // The limit is not looked at for the first message, which is why a limit of 0
                // still lets one through.
                counts[key] = stamp + ":1";
                return 0;
            }
            std::string old_stamp, count_text;
            UTL_str_split_first_a(":", it->second, old_stamp, count_text);
            // Any other hour restarts the count, an earlier one included, as when the clock is set
            // back. The old entry is overwritten, so a domain keeps a single entry.
            if (old_stamp != stamp) {
                it->second = stamp + ":1";
                return 0;
            }
            const long long count = UTL_str_to_int_a(count_text);
            // With a limit of 3, the stored count goes 1, 2, 3; the fourth message finds 3 + 1 > 3
            // and is held. A held message leaves the count as it was.
            if (count + 1 > limit) return 1;
            it->second = stamp + ":" + std::to_string(count + 1);
            return 0;
        });
    } catch (...) {
        return 0;
    }
}

// ---- IP list entries ----------------------------------------------------------

int APP_add_ip_access_entry(std::string list_word, std::string address, std::string comment)
{
    try {
        // The list word is matched exactly, so "deny" in lower case is refused.
        if (list_word != "DENY" && list_word != "WHITE") return 0;
        if (!UTL_net_is_ipv4_address(address)) return 0;
        // The "already listed" test, the in-memory entry and the file line
        // belong together, and no reload may come between them.
        std::lock_guard<std::mutex> g(APP_ip_access_file_mutex());
        const bool listed = list_word == "DENY" ? cmap_ip_deny.contains(address) : cmap_ip_white.contains(address);
        // The comment passed in is dropped here; the existing entry is left as it is.
        if (listed) return 1;
        // In memory first: the address is refused from now on even if the
        // file cannot be written.
        if (!APP_ip_access_add_in_memory(list_word, address, comment)) return 0;
        return APP_ip_access_append_line(list_word, address, comment);
    } catch (...) {
        return 0;
    }
}

// ---- failed logins -------------------------------------------------------------

void APP_reset_failed_logins()
{
    FailedLoginWindow& w = failed_login_window();
    std::lock_guard<std::mutex> g(w.mutex);
    w.started = false;
    cmap_failed_logins.clear();
}

// Reads the stored entry without looking at the clock: counts of a window that has run out remain
// until the next counted call to count_failed_login clears them.
int APP_failed_login_count(const std::string& client_ip)
{
    FailedLoginWindow& w = failed_login_window();
    std::lock_guard<std::mutex> g(w.mutex);
    return count_pieces(cmap_failed_logins.value(client_ip));
}

namespace {
int count_failed_login(std::string client_ip, std::string user_name,
                       std::optional<std::chrono::steady_clock::time_point> at)
{
    // Declared outside the try block so that an exception after the ban, for instance while the
    // warning is sent, still reports 1.
    bool banned = false;
    try {
        if (client_ip.empty()) return 0;
        FailedLoginWindow& w = failed_login_window();
        std::lock_guard<std::mutex> g(w.mutex);
        const auto now = at ? *at : std::chrono::steady_clock::now();

        const auto duration = std::chrono::milliseconds(i_conf_security_lpc_duration.load());
        // The window is fixed, not sliding: with 600000 ms, a failure exactly 600000 ms after the
        // start still belongs to it, and one at 600001 ms opens a new one. Clearing drops the
        // counts of all addresses together.
        if (!w.started || now < w.start || now - w.start > duration) {
            w.started = true;
            w.start = now;
            cmap_failed_logins.clear();
        }

        // Failures from this machine itself are never counted.
        if (cmap_domains.contains(client_ip) || cmap_local_hosts.contains(client_ip)) return 0;

        // One piece per failure: "@" inside a full address must not add
        // pieces, and an empty name still counts.
        std::string piece = user_name.empty() ? std::string("?") : user_name;
        for (char& c : piece)
            if (c == '@') c = '%';
        // Bounds the growth of the entry. Only the number of pieces matters, so a cut inside a
        // UTF-8 character does no harm.
        if (piece.size() > 64) piece.resize(64);

        // Repeated names are not merged: "bob" failing twice gives "@bob@bob", which counts as 2.
        std::string entry = cmap_failed_logins.value(client_ip) + "@" + piece;
        cmap_failed_logins.set(client_ip, entry);
        const int n = count_pieces(entry);
        // With 5 attempts allowed, the first five failures stop here and the sixth goes on.
        if (n <= i_conf_security_lpc_attempts.load()) return 0;

        const std::string ban_switch = cmap_config.value("SECURITY_LPC_BAN_ENABLED", "YES");
        // Whole minutes, rounded down: 90000 ms is reported as 1.
        const int minutes = static_cast<int>(duration.count() / 60000);
        char text[512];
        if (ban_switch == "YES") {
            // An address already denied stops here, so later failures in the window bring no
            // second ban or warning.
            if (i_ip_access_default.load() != 1 || cmap_ip_deny.contains(client_ip)) return 0;
            const std::string comment = format_ban_stamp(UTL_time_local_now()) + " by SECURITY_LPC_BAN";
            // Takes the IP access file mutex while the window mutex is held; code holding the file
            // mutex must therefore not call the failed-login functions, or the two could deadlock.
            APP_add_ip_access_entry("DENY", client_ip, comment);
            // The list is asked instead of the return value, since the call also answers 0 when
            // the address is denied in memory but the file line could not be appended.
            banned = cmap_ip_deny.contains(client_ip);
            std::snprintf(text, sizeof(text),
                          "IP address: %s, within %d minutes, has already tried %d different combinations of "
                          "username and password but all failed. This IP address has automatically been added "
                          "into IP Origin Filter",
                          client_ip.c_str(), minutes, n);
            UTL_gui_send_server_activity_if_changed(2, text, client_ip);
        } else if (ban_switch == "NO") {
            std::snprintf(text, sizeof(text),
                          "IP address: %s, within %d minutes, has already tried %d different combinations of "
                          "username and password but all failed. We advise you to add this IP address into IP "
                          "Origin Filter",
                          client_ip.c_str(), minutes, n);
            UTL_gui_send_server_activity_if_changed(2, text, client_ip);
        }
    } catch (...) {
    }
    return banned ? 1 : 0;
}
}  // namespace

int APP_count_failed_login(std::string client_ip, std::string user_name)
{
    // The time is read under the window lock, so that concurrent failures
    // never see the window start after their own moment.
    return count_failed_login(std::move(client_ip), std::move(user_name), std::nullopt);
}

int APP_count_failed_login(std::string client_ip, std::string user_name, std::chrono::steady_clock::time_point now)
{
    return count_failed_login(std::move(client_ip), std::move(user_name), now);
}

void APP_register_login_bans()
{
    // The lambda picks the two-argument form, so session logins are timed by the real clock.
    APP_register_failed_login_counter([](std::string ip, std::string user) {
        return APP_count_failed_login(std::move(ip), std::move(user));
    });
}
