#pragma once
// The address policy of ipaccess.ini in the configuration folder: which
// clients may connect (ALLOW / DENY with a default mode), which may relay
// without logging in (ALLOW_SMTP_OPEN_RELAY), which are trusted past the
// spam checks (WHITE), and which sender domains are refused (BLACK).
//
// File: UTF-8 without byte-order mark, CR LF lines, "#" comment lines; a data
// line is KEY=VALUE optionally followed by "#" and a comment. Keys compare
// ASCII case-insensitively. An address entry is an IPv4 address (exact) or a
// pattern: each dotted part "*", a range "a-b" or a number, or a block
// "a.b.c.d/n" in the fourth part.
//
// In memory (core/AppState.h): cmap_ip_allow / _pattern, cmap_ip_deny /
// _pattern, cmap_ip_relay / _pattern, cmap_ip_white / _pattern (entry text ->
// "1"), cmap_black_domains (domain in upper case -> "1") and the five comment
// maps (entry -> comment), plus i_ip_access_default below.
//
// Consistency: APP_load_ip_access builds the whole new set first and then
// publishes all lists and the default mode together under the lists' guard;
// is_ip_allowed takes its snapshots under the same guard, so a check never
// pairs a new default mode with old lists. Single additions at run time (the
// automatic ban, the filter actions) go through APP_ip_access_add_in_memory
// and APP_ip_access_append_line under APP_ip_access_file_mutex, which the
// loader holds from reading the file to publishing the lists: a reload that
// read the file before an addition's line was appended can never publish
// lists without that addition.

#include "core/Time.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

// The default mode: 0 undecided (access checking off), 1 allow all
// ("ALLOW=*.*.*.*"), 2 deny all ("DENY=*.*.*.*"). 0 when the process starts;
// a load without a default-mode line keeps the last value.
extern std::atomic<int> i_ip_access_default;
// The default mode of the file as last loaded: 0 when it had no default
// line (i_ip_access_default then keeps the mode it had before).
extern std::atomic<int> i_ip_access_file_mode;

namespace qor {

// Kinds of is_ip_allowed.
enum IpCheckKind : int {
    kIpCheckConnect = 1,      // connection access (ALLOW / DENY and the default mode)
    kIpCheckRelay = 2,        // relay without login (POP-before-SMTP stamp, open-relay list)
    kIpCheckPrivate = 3,      // private network (cmap_ip_private)
    kIpCheckWhite = 5,        // white list
    kIpCheckBlackDomain = 6,  // black-listed sender domain
};

// The ten-line fixed header every written ipaccess.ini begins with (each
// line ended by CR LF).
std::string ip_access_header();

// The file the loader writes when ipaccess.ini is missing: the header and
// "ALLOW=*.*.*.*" CR LF.
std::string ip_access_default_file();

// ipaccess.ini is read up to this many bytes.
inline constexpr std::size_t kIpAccessReadLimit = 168000;

// True when the block length of an "a.b.c.d/n" entry is a decimal number
// 0..32; true for an entry without "/".
bool ip_block_length_valid(std::string_view entry);

// The guard that keeps a publication of the whole list set apart from the
// checks that read it (shared for readers, exclusive for the publisher).
std::shared_mutex& ip_access_lists_guard();

}  // namespace qor

// Writes "<CONF>/ipaccess.ini": the fixed header, then `text` (the whole list
// in UTF-8 with CR LF lines, as the console's lists page sends it), white
// space trimmed at both ends of the whole. 1 written; 0 when the folder map
// has no "CONF" or the write failed (the writer reports its own failures).
int APP_write_ip_access(std::string_view text);

// (Re)loads ipaccess.ini into the lists and the default mode, writing the
// default file first when none exists. Refused lines are reported (journal
// SYSTEM line, action "system", result "warning", and a console notice).
// 1 when the file was read; 0 when the folder map has no "CONF" or the file
// cannot be read (the value lists are then empty; comments and the default
// mode keep their values).
int APP_load_ip_access();

// 1 when the IPv4 address matches the pattern entry: a pattern with "/" is a
// block (UTL_net_ip_in_cidr); otherwise the dotted parts are compared in
// step, a digits-only part as text ("010" does not match "10"), "*" anything,
// "a-b" a decimal range inclusive; matching stops with 1 when either text runs
// out of parts.
int UTL_net_match_ip_pattern(std::string_view pattern, std::string_view address);

// 1 when the address lies in the block "a.b.c.d/n" (the base address is
// masked to its first n bits); a pattern without "/" is an exact text
// comparison. A block whose length is empty, not a number or outside 0..32,
// or whose base or address lacks one of its first three parts, matches
// nothing. Parts are decimal; one outside 0..255 counts as 0; a missing
// fourth part counts as 0.
int UTL_net_ip_in_cidr(std::string_view pattern, std::string_view address);

// The policy test; `text` is an IPv4 address, or a sender domain for kind 6.
//   1 connection: mode 0 -> 1; mode 1 -> 0 when the address is denied (exact
//     or pattern), else 1; mode 2 -> 1 when it is allowed, else 0.
//   2 relay: 1 when a POP3/IMAP login from the address stamped the current
//     half-day (cmap_pop_before_smtp_time, POP3_BEFORE_SMTP_ENABLED on), or
//     when it is on the open-relay list; else 0.
//   3 private network: 1 when it matches cmap_ip_private.
//   5 white list: 1 when it is listed.
//   6 black domain: 1 when the domain is not served here and contains a BLACK
//     entry (any letter case), so a listed domain catches its subdomains.
//   any other kind: 1.
// An internal failure answers 0 for kinds 2 and 5 (never grant relaying or
// trust by accident) and 1 for the others.
int is_ip_allowed(int kind, std::string_view text);

// The POP-before-SMTP half-day stamp of a local time: "%.2d%.2d%dA" (month,
// day, year) before 13:00, "%.2d%.2d%dP" from 13:00.
std::string APP_pop_before_smtp_stamp(const CivilTime& local);

// Adds one exact entry to the DENY ("DENY") or WHITE ("WHITE") list in memory,
// with its comment when not empty, under the lists' guard. 1 added or already
// listed, 0 for another list word. Does not touch the file.
int APP_ip_access_add_in_memory(std::string_view list_word, std::string_view address,
                                std::string_view comment);

// Held by whoever adds an entry (memory, then file) and by APP_load_ip_access
// from its read of the file to the publication of the lists.
std::mutex& APP_ip_access_file_mutex();

// Appends one entry line to "<CONF>/ipaccess.ini" with the appender (one
// O_APPEND write): the list word, "=", the address, then " #" and the comment
// when one is given, then CR LF. A CR or LF inside the address or comment is
// written as a blank, so an appended entry stays one line; a CR LF goes
// first when the file does not end with a line break. 1 when the file
// opened and took the line; 0 without "CONF" or when the append failed.
int APP_ip_access_append_line(std::string_view list_word, std::string_view address,
                              std::string_view comment);

// Registers APP_load_alias, APP_load_limit_smtp, APP_load_ip_access and
// APP_load_filter_list as steps of APP_reload_all_settings (idempotent; also
// done when this module is linked into a program).
void APP_register_list_loaders();
