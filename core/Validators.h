#pragma once
// Shape tests for names, numbers and addresses taken from clients, settings
// files and the console. They are deliberately loose: each accepts exactly
// the shape described and tests nothing more (no range test of octets or
// ports, no character test of domain labels). All return 1 for "yes" and 0
// for "no"; none throws.
//
// "Split at a separator" below means: runs of the separator count as one, a
// separator at either end yields no part, and empty parts never occur
// ("1..2.3.4." split at "." gives 1, 2, 3, 4).
//
// Text is UTF-8; the _w forms are the same tests under their wide names.

#include <string>
#include <string_view>

// At least two dot-separated labels that are not blank (labels are trimmed;
// a label of white space only does not count).
int UTL_str_is_domain_name(std::string_view text);

// 1 when the text holds a character forbidden for `kind`, or ".." where the
// kind forbids it. Kinds:
//   0 account and domain names   @ ' % ( ) < > : ; " / \ | * ? and ".."
//   1 no wildcards               * ?
//   2 folder-scanner pattern     % < > : " \ |
//   4 mailbox folder names       % < > : " \ | * ?
//   5 local part of an address   @ ( ) < > : ; ,
//   6 IMAP LIST/LSUB patterns    < > : " \ |
//   7 POP3 user names            kind 0 without "@"
// Any other kind forbids nothing.
int UTL_str_has_forbidden_chars(std::string_view text, int kind);
inline int UTL_str_has_forbidden_chars_utf8(std::string_view text, int kind)
{
    return UTL_str_has_forbidden_chars(text, kind);
}

// 1 when `name` may become the name of an account (added, imported,
// generated, renamed or made from a directory entry): not empty,
// well-formed UTF-8, none of kind 0's forbidden characters nor "..", a safe
// path component, no control character (Unicode Cc) or format character
// (Cf: the bidirectional controls U+200E/F, U+202A-E and U+2066-9,
// zero-width characters, U+FEFF, ...) or other character Unicode says to
// show as nothing (Default_Ignorable_Code_Point: U+034F, the Hangul fillers
// U+115F, U+3164, ...), no line or paragraph separator (U+2028, U+2029)
// nor the braille pattern blank U+2800, and no white space at either end
// (the spaces UTL_str_trim_w removes). Names already on disk are looked up
// with kind 0 alone.
int UTL_str_is_acceptable_account_name(std::string_view name);

// Non-empty and made only of the ASCII digits 0-9.
int UTL_str_is_digits_a(std::string_view text);
inline int UTL_str_is_digits_w(std::string_view text) { return UTL_str_is_digits_a(text); }

// Non-empty and every byte is 0-9, ".", "-" or "+" in any order ("+-." passes,
// "1e5" fails).
int UTL_str_is_numeric_a(std::string_view text);

// Split at "@" gives at least two parts: an "@" with a character before it
// (leading "@"s ignored) and a character other than "@" after it.
int UTL_str_is_email_address_a(std::string_view text);
inline int UTL_str_is_email_address_w(std::string_view text) { return UTL_str_is_email_address_a(text); }

// Split at "." gives exactly four parts, each all digits (999.1.1.1 passes).
int UTL_net_is_ipv4_address(std::string_view text);

// An ipaccess.ini entry: 0 invalid, 1 an exact address (four plain octets),
// 2 a pattern (octets, "*", ranges "a-b", and a "/" block in the fourth part).
int UTL_net_classify_ip_pattern(std::string_view text);

// One group of an IPv6 literal: empty, exactly four hex digits, or (any other
// length) a dotted IPv4 address. "db8" fails.
int UTL_net_is_ipv6_group(std::string_view text);

// "[...]" whose inside, split at ":", is made only of acceptable groups
// ("[]" and "[::]" pass; the groups are not counted).
int UTL_net_is_bracketed_ipv6(std::string_view text);

// One of the six host forms; `port` starts at -1 and `host` empty, `kind` is
// written only on success:
//   1 IPv4 address            192.0.2.7
//   2 IPv4 address and port   192.0.2.7:25
//   3 name                    mail   (any other text, ":25" included)
//   4 name and port           mail:587
//   5 IPv6 literal            [2001:0db8:0000:0000:0000:0000:0000:0001]
//   6 IPv6 literal and port   [0000:0000:0000:0000:0000:0000:0000:0001]:143
// The port is decimal with no range test; the host of kinds 5 and 6 keeps its
// brackets.
int UTL_net_parse_host_port(std::string_view text, std::string& host, int& port, int& kind);
