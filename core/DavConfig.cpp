/*
 * Builds one configuration file by loading a template, collecting the values for its kind,
 * substituting them and writing the result. The value map also acts as the gate: when it comes
 * back empty, the run stops before the output is touched. The chain-file directive is switched on
 * after substitution, in the finished text.
 */
#include "core/DavConfig.h"

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/TextFile.h"

#include <cstddef>

namespace {

constexpr std::size_t kTemplateLimit = 1000000;
constexpr std::string_view kChainLine = "#SSLCertificateChainFile ";

}  // namespace

std::map<int, std::string> DAV_placeholders(const std::string& kind)
{
    std::string base = APP_config_value("RIZEZUV_BASE_PATH");
    if (base.size() <= 2) return {};
    // Joining relies on this slash: "/opt/dav" becomes "/opt/dav/", while root and temp go in as
    // APP_folder returns them.
    if (base.back() != '/') base += '/';
    const std::string root = APP_folder("ROOT");
    const std::string temp = APP_folder("TEMP");
    std::string admin = APP_config_value("SMTP_POSTMASTER");
    if (admin.empty()) admin = kDavFallbackAdmin;
    if (kind == "php.ini")
        return {{1, base}, {2, base}, {3, APP_config_value("RIZEZUV_TIMEZONE")}, {4, admin}, {5, temp}, {6, root}};
    if (kind == "httpd.conf")
        return {{1, base},
                {2, base},
                {3, base},
                {4, admin},
                {6, APP_config_value("RIZEZUV_DAV_PORT")},
                {7, APP_config_value("RIZEZUV_CALDAVS_PORT")},
                {8, APP_config_value("RIZEZUV_CARDDAVS_PORT")},
                {9, s_ehlo_name.get()},
                {10, s_log_dir.get()},
                {11, APP_folder("CONF")},
                {12, root},
                {13, temp}};
    return {};
}

std::string DAV_fill_template(const std::string& text, const std::map<int, std::string>& values)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = text.find("$[", i);
        if (at == std::string::npos) break;
        out.append(text, i, at - i);
        std::size_t p = at + 2;
        int n = 0;
        std::size_t digits = 0;
        // Four digits at most keep n within 9999, so it cannot overflow. "$[12345]" stops before
        // the 5, finds no "]" and stays literal; "$[01]" counts as 1.
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 4) {
            n = n * 10 + (text[p] - '0');
            ++p;
            ++digits;
        }
        auto it = values.end();
        if (digits > 0 && p < text.size() && text[p] == ']') it = values.find(n);
        if (it != values.end()) {
            out += it->second;
            i = p + 1;
        } else {
            // Only the two opening characters are copied before scanning resumes, so in "$[$[1]"
            // the inner placeholder is still replaced.
            out += "$[";
            i = at + 2;
        }
    }
    out.append(text, i, std::string::npos);
    return out;
}

int UTL_dav_make_config_file(std::string template_path, std::string output_path, std::string kind, int flag)
{
    if (template_path.empty() || output_path.empty()) return 0;
    std::string text;
    if (UTL_fs_read_text_file(template_path, text, kTemplateLimit) <= 0 || text.empty()) return 0;
    const std::map<int, std::string> values = DAV_placeholders(kind);
    if (values.empty()) return 0;
    text = DAV_fill_template(text, values);
    if (kind == "httpd.conf" && flag) {
        std::size_t at = 0;
        while ((at = text.find(kChainLine, at)) != std::string::npos) {
            text.erase(at, 1);
            // With the "#" gone, the remaining 24 characters are skipped: a match at 100 resumes
            // at 124.
            at += kChainLine.size() - 1;
        }
    }
    return UTL_fs_write_to_file(text, output_path) ? 1 : 0;
}
