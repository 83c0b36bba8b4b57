#pragma once
// Mailing lists of the served domains: a list L of domain D is the file
// <host folder of D>/MAILINGLIST/<l>.lst, one member address a line ("#"
// comment lines). The file's contents are read by the caller (EXPN, routing).

#include <string>

// Finds the list file of `name` in `domain` (UTF-8; an empty domain means the
// "default" entry of the domain table; both matched in lower case, the file
// name found whatever its letter case on disk). 1 with *out_path set when the
// file exists (a folder of that name does not count); 0 with *out_path empty
// when it does not, when the domain is not served (no fall-back to the
// default domain), or when the name is refused: empty, a character of the
// account-name set (@ ' % ( ) < > : ; " / \ | * ?), "..", or a control
// character. A refused name never touches the file system.
int APP_find_mailing_list(std::string domain, std::string name, std::string* out_path);
