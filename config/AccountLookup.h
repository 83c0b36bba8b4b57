#pragma once
// Account look-up: whether a (domain, user) pair names a local account, and
// which record belongs to it.
//
// Order of resolution, through the account index or, while the index is
// being rebuilt, by walking the users folders:
//   1. the account whose key is user@domain (or the bare user for the
//      default domain);
//   2. the only account of that user name, when it is unique and its domain
//      fits (its DOMAIN is empty or equals the domain, or the domain asked
//      for is the default one);
//   3. the default domain's account of that name.
// So default-domain accounts answer under every served domain that has no
// account of the same name; other accounts only under their own domain, and
// without a domain only while their name is unique.
//
// User and domain names compare case-insensitively (Unicode simple case
// fold); account folders are found on disk whatever their letter case.

#include "config/AccountRecord.h"

#include <string>

// 1: the account exists; its record is loaded into `record` (when given)
//    with INIPATH (its info.ini) and HOMEPATH (its folder) added.
// 0: the domain is not served, or an unexpected error.
// -1: the domain is served but the name holds a forbidden character, or no
//     account of that name resolves there, or its record fails to load.
// An empty domain or "default" means the default domain. `retry` is passed to
// APP_load_user_ini. The record's contents mean something only on 1.
int APP_is_user_present(std::string domain, std::string user, AccountRecord* record, int retry);

// The same with UTF-8 texts and retry 0.
int APP_is_user_present_utf8(std::string domain, std::string user, AccountRecord* record);

// The text before the last "/" of `path` into *out; empty when the path has
// no "/" or its only one is the first character. Returns `out`.
std::string* UTL_fs_get_parent_path(std::string* out, std::string path);

// When the text is at least five characters long and begins "xn--", replaces
// it by its Unicode form and returns 1; otherwise (also when the conversion
// fails or no text is given) leaves it and returns 0.
int UTL_str_idn_domain_to_unicode(std::string* text);
