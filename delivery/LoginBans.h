#pragma once
// Guards against abuse and overload: the per-domain hourly sending limit the
// outbound queue consults, run-time additions to the IP access lists, and the
// failed-login counter that bans an address after repeated failures.
//
// Hourly limit. limitsmtp.ini (cmap_domain_hour_limit) gives, per recipient
// domain, how many messages may go to it in one clock hour. The usage of the
// current hour is kept in cmap_domain_hour_count as "<hour stamp>:<count>"
// with the stamp "%d/%.2d/%.2d %.2d00" of local time, all under
// cs_hour_limits (a reload of the limits file empties it under the same
// lock). The first message of each hour always goes; a limit of L lets L
// messages an hour through (one when L is 0 or less).
//
// Failed logins. Every failure reported by the login check is counted,
// whatever the user name: counts are taken under a mutex, so concurrent
// failures wait for each other instead of being dropped. All addresses share
// one window of SECURITY_LPC_DURATION (i_conf_security_lpc_duration ms); it
// restarts with the first failure after it has run out. Failures from this
// machine's own addresses (keys of cmap_domains or cmap_local_hosts, so
// 127.0.0.1 among them) are not counted. Past SECURITY_LPC_ATTEMPTS
// failures in the window, and when the access lists allow all by default
// (i_ip_access_default 1) and SECURITY_LPC_BAN_ENABLED is "YES" (or absent),
// the address is denied: in memory and by one line
//   DENY=<address> #<YYYY-MM-DD/hh:mm:ss> by SECURITY_LPC_BAN
// appended to ipaccess.ini, with an operator warning. With the ban switched
// off the operator is advised instead. A user name holding "@" counts once.

#include <chrono>
#include <string>

// 1 when a message to `domain` must be held this hour, 0 when it may be sent
// (and has been counted). Domains without a limit answer 0 and are not
// counted. The domain compares case-insensitively. An internal failure
// answers 0. The second form takes the clock for tests.
int APP_check_domain_hourly_limit(std::string domain);
int APP_check_domain_hourly_limit(std::string domain, std::chrono::system_clock::time_point now);

// Adds `address` to the "DENY" or "WHITE" list, in memory first and then as
// a line appended to <CONF>/ipaccess.ini ("%s=%s%s\r\n" with " #comment"
// when a comment is given; a CR LF goes first when the file does not end
// with a line break). Additions are serialised, so two concurrent calls for
// one address write one line. 1 when the address is listed afterwards and
// the line was appended, or it was listed already (nothing written); 0 for
// another list word, an address that is not an IPv4 address, or when the
// file could not be appended to.
int APP_add_ip_access_entry(std::string list_word, std::string address, std::string comment);

// Counts one failed login of `user_name` from `client_ip` (UTF-8) and bans
// or advises as described above. An empty address is not counted. 1 when
// this failure banned the address (its DENY entry is in memory before the
// call returns, so the caller decides its answer knowing it), else 0. The
// second form takes the monotonic clock for tests.
int APP_count_failed_login(std::string client_ip, std::string user_name);
int APP_count_failed_login(std::string client_ip, std::string user_name,
                           std::chrono::steady_clock::time_point now);

// Forgets every count and the window (tests; the process starts this way).
void APP_reset_failed_logins();

// Number of failures counted for `client_ip` in the current window.
int APP_failed_login_count(const std::string& client_ip);

// Plugs APP_count_failed_login into the session logins (called at start).
void APP_register_login_bans();
