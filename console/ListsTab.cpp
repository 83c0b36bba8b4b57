#include "console/ListsTab.h"

#include "config/Aliases.h"
#include "config/IpAccess.h"
#include "config/SmtpLimits.h"
#include "console/Dialogs.h"
#include "core/AppState.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "message/FolderListing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <shared_mutex>

namespace qor::console {

std::atomic<int> i_lists_page_busy{0};

namespace {

constexpr const char* kIllegalIp = "Illegal IP address or IP range";
constexpr const char* kIncorrectSyntax = "Incorrect syntax";
constexpr const char* kBlankKeyword = "Keyword must not be blank";

// The keys of a map sorted without regard to case, descending (each row goes
// on top of its list, so the page shows them ascending); empty keys left out.
StringArray sorted_keys_descending(const TextMap& map)
{
    StringArray keys;
    UTL_str_sort_map_keys(&map, &keys, 1, 0);
    keys.erase(std::remove(keys.begin(), keys.end(), std::string()), keys.end());
    return keys;
}

std::string comment_of(const TextMap& comments, const std::string& entry)
{
    auto it = comments.find(entry);
    return it == comments.end() ? std::string() : it->second;
}

// One list's rows as the page's fill takes them: [entry, comment] or
// [key, value] pairs in the order they are added.
void add_row(nlohmann::json& rows, const std::string& a, const std::string& b)
{
    rows.push_back(nlohmann::json::array({a, b}));
}

// A whole list in one page call (emptied and filled at once, and for the
// connection rules the mode with it): a click between the rows of a refill
// would otherwise write the file from a half-filled list.
void fill_list(CQorMsrvDlgb& dlg, const char* list, nlohmann::json rows, const char* mode = nullptr)
{
    nlohmann::json args = {list, std::move(rows)};
    if (mode) args.push_back(mode);
    dlg.ExecJS("SEC_fillList", std::move(args));
}

// An address list: the exact addresses, then the patterns, each group
// sorted (or in map order for the open-relay list), with their comments.
nlohmann::json address_rows(const TextMap& exact, const TextMap& patterns, const TextMap& comments, bool sorted)
{
    nlohmann::json rows = nlohmann::json::array();
    for (const TextMap* group : {&exact, &patterns}) {
        StringArray keys;
        if (sorted) {
            keys = sorted_keys_descending(*group);
        } else {
            for (const auto& [k, v] : *group)
                if (!k.empty()) keys.push_back(k);
        }
        for (const std::string& entry : keys) add_row(rows, entry, comment_of(comments, entry));
    }
    return rows;
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The channel's lines: the text trimmed, its "<br>" tags (`tag`, the text
// already in one letter case) made line ends. False when the text holds a
// line break or NUL of its own.
bool channel_lines(const std::string& text, std::string_view tag, std::vector<std::string>& lines)
{
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = text.find(tag, pos);
        lines.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + tag.size();
    }
    return true;
}

std::string join_crlf(const std::vector<std::string>& lines)
{
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) body += "\r\n";
        body += lines[i];
    }
    return body;
}

int apply_pair_list(CQorMsrvDlgb&, const std::string& text, int (*writer)(std::string_view))
{
    if (i_lists_page_busy.load() == 1) return 0;
    std::string body, error;
    if (!lists_pair_body(text, body, error)) {
        AfxMessageBox(error);
        return 0;
    }
    writer(body);
    return 0;
}

}  // namespace

bool lists_ip_body(std::string_view text, std::string& body, std::string& error)
{
    std::vector<std::string> lines;
    if (!channel_lines(upper(UTL_str_trim_a(text)), "<BR>", lines)) {
        error = kIncorrectSyntax;
        return false;
    }
    for (const std::string& raw : lines) {
        const std::string line = UTL_str_trim_a(raw);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = kIncorrectSyntax;
            return false;
        }
        const std::string key = UTL_str_trim_a(line.substr(0, eq));
        std::string value = line.substr(eq + 1);
        const std::size_t hash = value.find('#');
        if (hash != std::string::npos) value.resize(hash);
        value = UTL_str_trim_a(value);
        if (key == "BLACK") {
            if (value.empty()) {
                error = kBlankKeyword;
                return false;
            }
        } else if (key == "ALLOW_SMTP_OPEN_RELAY" || key == "WHITE" || key == "ALLOW" || key == "DENY") {
            if (UTL_net_classify_ip_pattern(value) == 0) {
                error = kIllegalIp;
                return false;
            }
        } else {
            error = kIncorrectSyntax;
            return false;
        }
    }
    body = join_crlf(lines);
    return true;
}

bool lists_pair_body(std::string_view text, std::string& body, std::string& error)
{
    std::vector<std::string> lines;
    if (!channel_lines(lower(UTL_str_trim_a(text)), "<br>", lines)) {
        error = kIncorrectSyntax;
        return false;
    }
    for (const std::string& raw : lines) {
        const std::string line = UTL_str_trim_a(raw);
        if (line.empty()) continue;
        // Exactly two non-empty parts around one "=", as the list's loader
        // keeps them: it takes a line that begins with "#" for a comment and
        // cuts a value at its "#", so neither could be stored.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos ||
            UTL_str_trim_a(line.substr(0, eq)).empty() || UTL_str_trim_a(line.substr(eq + 1)).empty() ||
            line.front() == '#' || line.find('#', eq + 1) != std::string::npos) {
            error = kIncorrectSyntax;
            return false;
        }
    }
    body = join_crlf(lines);
    return true;
}

void UpdateListsPage(CQorMsrvDlgb& dlg)
{
    i_lists_page_busy = 1;
    // The address lists and the default mode as one publication of them.
    std::shared_lock<std::shared_mutex> lists(qor::ip_access_lists_guard());
    // Open relay: map order.
    fill_list(dlg, "IDH_SMTP_VIP_UL",
              address_rows(*cmap_ip_relay.snapshot(), *cmap_ip_relay_pattern.snapshot(),
                           *cmap_ip_relay_comment.snapshot(), false));
    // Connection rules: the exceptions to the default mode.
    const int mode = i_ip_access_default.load();
    if (mode == 2) {
        fill_list(dlg, "IDH_IPRULE_UL",
                  address_rows(*cmap_ip_allow.snapshot(), *cmap_ip_allow_pattern.snapshot(),
                               *cmap_ip_allow_comment.snapshot(), true),
                  "DENYALL");
    } else {
        // Without a default line (a hand-edited file) the page offers "allow
        // all" with the file's DENY entries as its exceptions, so the next
        // write keeps them.
        fill_list(dlg, "IDH_IPRULE_UL",
                  address_rows(*cmap_ip_deny.snapshot(), *cmap_ip_deny_pattern.snapshot(),
                               *cmap_ip_deny_comment.snapshot(), true),
                  "ALLOWALL");
    }
    fill_list(dlg, "IDH_WHITELIST_UL",
              address_rows(*cmap_ip_white.snapshot(), *cmap_ip_white_pattern.snapshot(),
                           *cmap_ip_white_comment.snapshot(), true));
    {
        const TextMap black = *cmap_black_domains.snapshot();
        const TextMap comments = *cmap_black_domains_comment.snapshot();
        nlohmann::json rows = nlohmann::json::array();
        for (const std::string& entry : sorted_keys_descending(black)) add_row(rows, entry, comment_of(comments, entry));
        fill_list(dlg, "IDH_BLACKLIST_UL", std::move(rows));
    }
    lists.unlock();
    {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& [alias, target] : *cmap_aliases.snapshot())
            if (!alias.empty()) add_row(rows, alias, target);
        fill_list(dlg, "IDH_ALIAS_UL", std::move(rows));
    }
    {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& [domain, count] : *cmap_domain_hour_limit.snapshot())
            if (!domain.empty()) add_row(rows, domain, count);
        fill_list(dlg, "IDH_SMTPLIMIT_UL", std::move(rows));
    }
    i_lists_page_busy = 0;
}

int OnApplyIpList(CQorMsrvDlgb&, const std::string& text)
{
    if (i_lists_page_busy.load() == 1) return 0;
    if (UTL_str_trim_a(text).empty()) return 0;  // nothing sent: the file stays
    std::string body, error;
    if (!lists_ip_body(text, body, error)) {
        AfxMessageBox(error);
        return 0;
    }
    {
        // A file without a default line had entries of the kind the page
        // does not show in its mode: they are written again, not dropped.
        std::shared_lock<std::shared_mutex> lists(qor::ip_access_lists_guard());
        if (i_ip_access_file_mode.load() == 0) {
            if (i_ip_access_default.load() == 2)
                body = lists_keep_entries(body, "DENY", *cmap_ip_deny.snapshot(), *cmap_ip_deny_pattern.snapshot(),
                                          *cmap_ip_deny_comment.snapshot());
            else
                body = lists_keep_entries(body, "ALLOW", *cmap_ip_allow.snapshot(),
                                          *cmap_ip_allow_pattern.snapshot(), *cmap_ip_allow_comment.snapshot());
        }
    }
    APP_write_ip_access(body);
    return 0;
}

std::string lists_keep_entries(std::string body, const std::string& key, const TextMap& exact,
                               const TextMap& patterns, const TextMap& comments)
{
    std::vector<std::string> lines;
    for (const TextMap* group : {&exact, &patterns}) {
        for (const auto& [entry, on] : *group) {
            if (entry.empty() || entry == "*.*.*.*") continue;
            const std::string line = upper(key + "=" + entry);
            // Already among the page's lines (with or without a comment).
            bool listed = false;
            for (std::size_t at = body.find(line); at != std::string::npos && !listed; at = body.find(line, at + 1)) {
                const bool starts = at == 0 || body[at - 1] == '\n';
                const std::size_t end = at + line.size();
                listed = starts && (end == body.size() || body[end] == '\r' || body[end] == ' ' || body[end] == '#');
            }
            if (listed) continue;
            const std::string comment = comment_of(comments, entry);
            lines.push_back(comment.empty() ? line : line + " #" + upper(comment));
        }
    }
    if (lines.empty()) return body;
    if (!body.empty() && body.back() != '\n') body += "\r\n";
    return body + join_crlf(lines);
}

int OnApplyAliasList(CQorMsrvDlgb& dlg, const std::string& text)
{
    return apply_pair_list(dlg, text, &APP_write_alias);
}

int OnApplyLimitList(CQorMsrvDlgb& dlg, const std::string& text)
{
    return apply_pair_list(dlg, text, &APP_write_limit_smtp);
}

void APP_register_lists_tab()
{
    APP_console_register_services([](ConsoleServices& s) {
        s.first_fill.push_back([](CQorMsrvDlgb& dlg) { UpdateListsPage(dlg); });
        s.config_changed.push_back([](CQorMsrvDlgb& dlg) { UpdateListsPage(dlg); });
        s.events.push_back({"IDH_SEC_IPLIST", [](CQorMsrvDlgb& dlg, const PageClick& c) { OnApplyIpList(dlg, c.data); }});
        s.events.push_back({"IDH_SEC_ALLIST", [](CQorMsrvDlgb& dlg, const PageClick& c) { OnApplyAliasList(dlg, c.data); }});
        s.events.push_back({"IDH_SEC_SLLIST", [](CQorMsrvDlgb& dlg, const PageClick& c) { OnApplyLimitList(dlg, c.data); }});
        // The deletion notice of the lists: the lists save themselves.
        s.events.push_back({"IDH_IP_DELE", [](CQorMsrvDlgb&, const PageClick&) {}});
    });
}

}  // namespace qor::console
