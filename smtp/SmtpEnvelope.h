#pragma once
// SMTP envelope text: the path of MAIL FROM / RCPT TO and the ESMTP
// parameters that follow it. Shared by MAIL FROM, RCPT TO and the filter
// actions that re-address a message.

#include <map>
#include <string>

#include "core/AppState.h"

// ESMTP parameters: upper-case key -> value (UTF-8). Look-ups ignore ASCII
// letter case, so "UTF8SMTPbis" finds the key a client sent as
// "UTF8SMTPBIS" or "utf8smtpbis".
using SmtpParameters = std::map<std::string, std::string, qor::AsciiCaseLess>;

// Parses "KEY=VALUE KEY2 ..." into *params (entries added; a later token
// with the same key replaces the earlier value). Tokens are separated by
// runs of spaces; a token is split at runs of "=" (leading ones ignored): the
// first piece, upper-cased, is the key, the second the value, any further
// piece is dropped; a token without "=" gives an empty value; a token made
// only of "=" is skipped. 1 when parsed; 0 when params is null or the trimmed
// text has one character or none.
int UTL_smtp_parse_parameters(const std::string& text, SmtpParameters* params);

// Finds the address in the text after "FROM:" or "TO:".
//  - "<a@b> KEY=V": the address a@b; the text from the second character
//    after the last ">" on is parameter text (given to the parameter parser
//    when params is not null), so "<a@b>SIZE=1" gives the key "IZE";
//  - source routes "<@r1,@r2:a@b>" give a@b; inside the brackets the first
//    comma-separated piece holding an address wins; text after a space
//    inside the brackets goes to *rest;
//  - an address without brackets is taken whole (parameters included);
//  - "<>" and anything without an address give 0.
// An address holding a control character (0x00-0x1F, 0x7F) is never taken.
// 1 with *address set when an address was found, else 0. *rest is emptied.
int UTL_smtp_parse_path(std::string path, std::string* address, std::string* rest, SmtpParameters* params);

// True when the text holds a byte 0x00-0x1F or 0x7F.
bool UTL_smtp_has_control_chars(const std::string& text);
