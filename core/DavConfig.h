#pragma once
// The collaboration add-on's two configuration files, "php.ini" and
// "httpd.conf", made from the add-on's templates. A template holds numbered
// placeholders "$[1]" .. "$[13]" that stand for this installation's folders,
// ports and names; each kind of file defines its own set (DAV_placeholders).
//
// Replacement is one pass over the template: a value that itself holds a
// placeholder is never expanded again. Placeholders the kind does not define
// stay as they are. Paths use "/", so the "with slashes" forms equal the
// plain ones.
#include <map>
#include <string>

// The values of one kind ("php.ini" or "httpd.conf") taken from the folder
// map (ROOT, TEMP, CONF), the configuration map (RIZEZUV_*, SMTP_POSTMASTER)
// and the process texts (s_ehlo_name, s_log_dir). Empty when the kind is
// unknown or the add-on folder RIZEZUV_BASE_PATH is 2 characters or shorter.
std::map<int, std::string> DAV_placeholders(const std::string& kind);

// Replaces every "$[n]" with a value of `values` in one pass; for
// "httpd.conf" with `chain` set, "#SSLCertificateChainFile " then becomes
// "SSLCertificateChainFile " everywhere.
std::string DAV_fill_template(const std::string& text, const std::map<int, std::string>& values);

// Fills the template at `template_path` (at most 1,000,000 bytes) for `kind`
// and writes the result over `output_path` (temporary file, fsync, rename).
// 1 when the output was written; 0 for an empty path, an unreadable or empty
// template, a missing or too short add-on folder, an unknown kind, or a
// failed write (nothing is then replaced).
int UTL_dav_make_config_file(std::string template_path, std::string output_path, std::string kind, int flag);

// The address put in place of "$[4]" when SMTP_POSTMASTER is empty.
inline constexpr const char* kDavFallbackAdmin = "root@localhost";
