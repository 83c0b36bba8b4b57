#pragma once
// The KeyValueFile layout shared by every settings file (config.ini, the list
// files, account records, filter-rule files, queue control files):
//  - UTF-8 without byte-order mark, written with CR LF line ends;
//  - readers split at LF, trim every line and skip empty ones;
//  - a trimmed line starting with "#" is a comment;
//  - an entry is split at the first "=", key and value trimmed again.
// Plus the config.ini single-key writer and the program identity names.

#include <string>
#include <string_view>
#include <vector>

namespace qor {

inline constexpr std::string_view kUtf8NoBomHeader = "# THIS FILE IS STORED IN UTF8 NO BOM";

// config.ini is read up to this many bytes.
inline constexpr std::size_t kConfigReadLimit = 65536;

// How a file treats "#" after the start of a line and lines without "=".
enum class KeyValueFlavor {
    config,  // "#" inside a value is an ordinary character; a line without "=" is a key with an empty value
    list,    // ipaccess.ini, alias.ini, limitsmtp.ini: the value is cut at its first "#", the rest is the comment
    record,  // account records, filter-rule files, queue control files: "#" kept; lines without "=" skipped
};

struct KeyValueEntry {
    std::string key;
    std::string value;
    std::string comment;  // list flavour only: the text after the first "#" of the value, trimmed
};

// Blank, tab, CR, LF, vertical tab and form feed at both ends removed.
std::string kvf_trim(std::string_view s);

// The trimmed, non-empty lines of a text split at LF (comments included).
std::vector<std::string> kvf_lines(std::string_view text);

// The entries of a text in file order; comment lines and, unless the flavour
// keeps them, lines without "=" are left out. Entries with an empty key are
// kept; callers decide (the configuration loader ignores them).
std::vector<KeyValueEntry> kvf_parse(std::string_view text, KeyValueFlavor flavor);

// Splits one trimmed line. False for a comment or (outside the config
// flavour) a line without "=".
bool kvf_parse_line(std::string_view trimmed_line, KeyValueFlavor flavor, KeyValueEntry& out);

// "key=value\r\n" for each entry, after the header line when `with_header`.
std::string kvf_format(const std::vector<KeyValueEntry>& entries, bool with_header);

// True when a text written into config.ini as a key or a value would end,
// cut or add a line there: it holds CR, LF or NUL. Every writer of
// config.ini (the single-key writer and the console's whole-file rewrite)
// refuses such a text, whether it comes from a page or from memory.
bool kvf_config_text_breaks_line(std::string_view text);

// Reads a whole file (no size limit) into `out`. False when it cannot be read.
bool kvf_read_file(const std::string& path, std::string& out);

// Holds an exclusive advisory lock (flock) on the configuration folder while
// config.ini is read and rewritten, so the service and the console never
// change it at the same moment. Blocks until the lock is granted; a folder
// that cannot be opened gives no lock (locked() is false) and the caller goes
// on unserialised.
class ConfigFileLock {
public:
    explicit ConfigFileLock(const std::string& conf_folder);
    ~ConfigFileLock();
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace qor

// Trims the text, then replaces CR by the two characters "\r", LF by "\n"
// and "=" by "%3D".
void UTL_str_ini_escape(std::string& text);
// The reverse: "\r" -> CR, "\n" -> LF, "%3D" -> "=". A null pointer is ignored.
void UTL_str_ini_unescape(std::string* text);

// Changes one key of config.ini in the configuration folder: every line whose
// key equals `key` (ASCII case-insensitively) becomes key=value, or the line
// is appended; the file is normalised (trimmed lines, no blank lines, CR LF)
// and replaced whole under the configuration-folder lock. A missing or
// unreadable file is neither created nor written. The map entry is set in
// any case. 1, or 0 when the folder map has no "CONF" or when the key or the
// value holds CR, LF or NUL (kvf_config_text_breaks_line): nothing changed.
int APP_write_config_key(std::string key, std::string value);

// Sets s_service_name, s_gui_mailslot_name (the status channel's name,
// "QOR-Mail-Server"; UTL_gui_mailslot_path makes the socket path of it),
// s_instance_mailslot_name (the console instance lock path) and the utility
// web service's settings s_vendor_host, i_vendor_port and s_vendor_ca_file
// (QOR_VENDOR_HOST, QOR_VENDOR_PORT, QOR_VENDOR_CA_FILE). Called first thing
// by the process entry.
void APP_init_program_names();

// <common>/QorMailServer: the program's own folder under the common
// application-data folder (QOR_COMMON_APPDATA, else /var/lib).
std::string APP_program_data_folder();
