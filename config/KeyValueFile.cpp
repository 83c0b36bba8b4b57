// KeyValueFile reader and writer, APP_write_config_key, program names.
#include "config/KeyValueFile.h"

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "core/FileSystem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qor {

namespace {
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
} // namespace

std::string kvf_trim(std::string_view s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> kvf_lines(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view piece = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        std::string t = kvf_trim(piece);
        if (!t.empty()) out.push_back(std::move(t));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

bool kvf_parse_line(std::string_view line, KeyValueFlavor flavor, KeyValueEntry& out)
{
    if (line.empty() || line.front() == '#') return false;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        if (flavor != KeyValueFlavor::config) return false;
        out.key = kvf_trim(line);
        out.value.clear();
        out.comment.clear();
        return true;
    }
    out.key = kvf_trim(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    out.comment.clear();
    if (flavor == KeyValueFlavor::list) {
        std::size_t hash = value.find('#');
        if (hash != std::string_view::npos) {
            out.comment = kvf_trim(value.substr(hash + 1));
            value = value.substr(0, hash);
        }
    }
    out.value = kvf_trim(value);
    return true;
}

std::vector<KeyValueEntry> kvf_parse(std::string_view text, KeyValueFlavor flavor)
{
    std::vector<KeyValueEntry> out;
    for (const std::string& line : kvf_lines(text)) {
        KeyValueEntry e;
        if (kvf_parse_line(line, flavor, e)) out.push_back(std::move(e));
    }
    return out;
}

std::string kvf_format(const std::vector<KeyValueEntry>& entries, bool with_header)
{
    std::string out;
    if (with_header) {
        out.append(kUtf8NoBomHeader);
        out.append("\r\n");
    }
    for (const KeyValueEntry& e : entries) {
        out.append(e.key);
        out.push_back('=');
        out.append(e.value);
        out.append("\r\n");
    }
    return out;
}

bool kvf_config_text_breaks_line(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool kvf_read_file(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    return true;
}

ConfigFileLock::ConfigFileLock(const std::string& conf_folder)
{
    // The folder itself carries the lock: config.ini is replaced by rename,
    // so a lock on the file's own inode would not hold across writers.
    fd_ = ::open(conf_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

ConfigFileLock::~ConfigFileLock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

} // namespace qor

void UTL_str_ini_escape(std::string& text)
{
    std::string t = qor::kvf_trim(text);
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        if (c == '\r') out.append("\\r");
        else if (c == '\n') out.append("\\n");
        else if (c == '=') out.append("%3D");
        else out.push_back(c);
    }
    text = std::move(out);
}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}
} // namespace

void UTL_str_ini_unescape(std::string* text)
{
    if (!text) return;
    // One pass per escape, in this order, as the stored values expect.
    replace_all(*text, "\\r", "\r");
    replace_all(*text, "\\n", "\n");
    replace_all(*text, "%3D", "=");
}

int APP_write_config_key(std::string key, std::string value)
{
    const std::string conf = APP_folder("CONF");
    if (conf.empty()) return 0;
    // One line per key: a line break would let the text write keys of its own.
    if (qor::kvf_config_text_breaks_line(key) || qor::kvf_config_text_breaks_line(value)) return 0;

    std::lock_guard<std::recursive_mutex> process_guard(qor::config_mutex());
    {
        qor::ConfigFileLock file_guard(conf);
        const std::string path = conf + "/config.ini";
        std::string text;
        // The whole file is read: a file longer than the loader's limit is
        // never cut at that length by a single-key write.
        if (qor::kvf_read_file(path, text)) {
            std::string out;
            out.reserve(text.size() + key.size() + value.size() + 4);
            bool matched = false;
            for (const std::string& line : qor::kvf_lines(text)) {
                if (line.front() == '#') {
                    out.append(line).append("\r\n");
                    continue;
                }
                std::size_t eq = line.find('=');
                std::string line_key = qor::kvf_trim(std::string_view(line).substr(0, eq));
                if (qor::ascii_iequals(line_key, key)) {
                    out.append(key).append("=").append(value).append("\r\n");
                    matched = true;
                } else {
                    out.append(line).append("\r\n");
                }
            }
            if (!matched) out.append(key).append("=").append(value).append("\r\n");
            UTL_fs_write_to_file(out, path);
        }
    }
    cmap_config.set(key, value);
    // This process already holds the new value; its own reload must not see
    // the write as a change.
    qor::config_note_file_value(key, value);
    return 1;
}

std::string APP_program_data_folder()
{
    const char* common = std::getenv("QOR_COMMON_APPDATA");
    std::string base = (common && *common) ? common : "/var/lib";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/QorMailServer";
}

void APP_init_program_names()
{
    s_service_name = "QorMailServer";
    const std::string own = APP_program_data_folder();
    // The status channel's name; UTL_gui_mailslot_path puts it in the
    // program's folder as "<name>.sock".
    s_gui_mailslot_name = "QOR-Mail-Server";
    s_instance_mailslot_name = own + "/QOR-Mail-Server-instance.lock";
    // The maker's utility web service leaves this machine: it is a setting.
    // Empty (the default) switches the look-ups that use it off.
    const char* vendor = std::getenv("QOR_VENDOR_HOST");
    s_vendor_host = (vendor && *vendor) ? vendor : "";
    // Its HTTPS port and an extra authority to trust (a private service).
    const char* port = std::getenv("QOR_VENDOR_PORT");
    const int p = (port && *port) ? std::atoi(port) : 0;
    i_vendor_port = (p > 0 && p < 65536) ? p : 443;
    const char* ca = std::getenv("QOR_VENDOR_CA_FILE");
    s_vendor_ca_file = (ca && *ca) ? ca : "";
}
