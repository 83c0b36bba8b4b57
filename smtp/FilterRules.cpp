// The filter-rule run: rule selection by event and target, the conditions
// and how they combine (see smtp/FilterRules.h). The actions of a rule that
// fires are in smtp/FilterActions.cpp.

#include "smtp/FilterRules.h"

#include <cstdlib>
#include <string_view>

#include "config/AccountLookup.h"
#include "core/AppState.h"
#include "config/FilterFiles.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Validators.h"
#include "message/FolderListing.h"
#include "message/MimeRewriter.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"
#include "server/AppCmdProcessor.h"
#include "smtp/FilterRun.h"

// Decides which filter rules apply to a message and hands those that fire to APP_filter_fire_rule.
// RunFilters takes one snapshot of the filter list, loads the rules in sorted key order and checks
// each first by target, then by its conditions. A FilterRun holds the state of the run: headers,
// message parts and compiled expressions are fetched when a condition first asks for them and kept
// for later rules. A condition yields true, false or not applicable, and conditions_fire combines
// these by the rule's selector. At the end the run's temporary files are removed, except a
// modified copy that is its result.
const char* APP_filter_event_name(int event)
{
    switch (event) {
    case EVENT_ON_RECEIVE: return "EVENT_ON_RECEIVE";
    case EVENT_ON_SEND: return "EVENT_ON_SEND";
    case EVENT_ON_WRITE_TO_IMAP_FOLDER: return "EVENT_ON_WRITE_TO_IMAP_FOLDER";
    default: return "";
    }
}

// Reads and parses the headers on first use. A header text given by the caller is taken as it is;
// otherwise the message file is read once, and a failed read is remembered, so later conditions
// fail without touching the file again.
bool FilterRun::ensure_headers()
{
    if (!header_tried) {
        header_tried = true;
        if (header_text.empty()) header_ok = UTL_email_read_header(message_path, &header_text, nullptr) > 0;
        else header_ok = true;
    }
    if (!header_ok) return false;
    if (!headers_parsed) {
        headers_parsed = true;
        UTL_email_parse_email_headers(header_text, &headers, 1);
    }
    return true;
}

// Looks only in the map that ensure_headers() fills, so that must have succeeded first. A missing
// header reads as an empty string.
std::string FilterRun::header(const std::string& name) const
{
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Registers a file for removal at the end of the run; empty paths and repeats are dropped.
void FilterRun::keep_temp(const std::string& path)
{
    if (path.empty()) return;
    for (const auto& p : temp_files)
        if (p == path) return;
    temp_files.push_back(path);
}

namespace {

// Condition results.
constexpr int kNotApplicable = -1;
constexpr int kFalse = 0;
constexpr int kTrue = 1;

constexpr int kMaxConditions = 1000;

std::string rule_value(const qor::TextMap& rule, const std::string& key)
{
    auto it = rule.find(key);
    return it == rule.end() ? std::string() : it->second;
}

std::string map_value(const std::map<std::string, std::string>& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string join(const StringArray& list)
{
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += list[i];
    }
    return out;
}

bool is_star(const std::string& v) { return v.empty() || v == "*"; }

// The user and domain of an address, each turned from punycode when it is.
void split_address_unicode(const std::string& address, std::string& user, std::string& domain)
{
    UTL_str_split_first_w("@", address, user, domain);
    UTL_str_idn_domain_to_unicode(&user);
    UTL_str_idn_domain_to_unicode(&domain);
}

// Does the rule apply to this run's message?
bool target_applies(FilterRun& run, const qor::TextMap& rule)
{
    const std::string name = rule_value(rule, "TARGET_NAME");
    const std::string department = rule_value(rule, "TARGET_DEPARTMENT");
    const std::string domain_key = rule_value(rule, "TARGET_DOMAIN");
    // A rule without any restriction applies before the event or login is looked at; its
    // conditions still check the event through their scope.
    if (is_star(name) && is_star(department) && is_star(domain_key)) return true;

    AppCmdProcessor& s = run.session;
    if (run.event == EVENT_ON_RECEIVE) {
        std::string user, domain;
        split_address_unicode(run.recipient, user, domain);
        if (!is_star(name) && !qor::casefold_equal(name, user)) return false;
        if (!is_star(department)) {
            AccountRecord record;
            std::string dept;
            // The account is looked up only when the rule names a department. An unknown recipient
            // keeps an empty department, which fails the comparison below.
            if (APP_is_user_present(domain, user, &record, 0) >= 1) dept = map_value(record, "DEPARTMENT");
            if (!qor::casefold_equal(department, dept)) return false;
        }
        if (!is_star(domain_key) && !qor::casefold_equal(domain_key, domain)) return false;
        return true;
    }
    // For sending and folder writes the logged-in account is the target, not the recipient.
    // Without a login a restricted rule does not apply.
    if ((run.event == EVENT_ON_SEND || run.event == EVENT_ON_WRITE_TO_IMAP_FOLDER) && s.i_logged_in.load()) {
        const std::string account_domain = map_value(s.cmap_account, "DOMAIN");
        if (!is_star(name) && !qor::casefold_equal(name, s.s_user_name)) return false;
        if (!is_star(department) && !qor::casefold_equal(department, map_value(s.cmap_account, "DEPARTMENT")))
            return false;
        if (!is_star(domain_key) && !account_domain.empty() && !qor::casefold_equal(domain_key, account_domain))
            return false;
        return true;
    }
    return false;
}

// Matches the scope names exactly. MSG_BI covers receiving and sending but not folder writes, and
// an unknown name covers no event, which makes the condition not applicable rather than false.
bool scope_applies(const std::string& scope, int event)
{
    if (scope == "MSG_IN") return event == EVENT_ON_RECEIVE;
    if (scope == "MSG_OUT") return event == EVENT_ON_SEND;
    if (scope == "MSG_BI") return event == EVENT_ON_RECEIVE || event == EVENT_ON_SEND;
    if (scope == "MSG_MV_SPECIFIC") return event == EVENT_ON_WRITE_TO_IMAP_FOLDER;
    return false;
}

// The texts and attachment names of the message, listed once per run (again
// while no text part was found).
void list_parts(FilterRun& run, int raw)
{
    if (run.parts_listed && !run.part_texts.empty()) return;
    run.part_texts.clear();
    run.part_names.clear();
    UTL_email_list_attachments(run.message_path, &run.part_texts, &run.part_names, raw);
    run.parts_listed = true;
}

std::string extension_of(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The value of a field. False when the header text is needed and cannot be
// read (the condition is then not applicable).
bool field_value(FilterRun& run, const std::string& field, std::string& value)
{
    AppCmdProcessor& s = run.session;
    value.clear();
    if (field.empty()) return true;
    if (field == "Z-FOLDER-NAME") value = run.folder_name;
    else if (field == "Z-LOOP-COUNTER") value = std::to_string(run.loop_counter);
    else if (field == "IP") value = s.s_client_ip;
    else if (field == "DOMAIN") value.clear();  // no part of the session fills it
    else if (field == "Z-RCPT-COUNT") value = std::to_string(s.a_recipients.size());
    else if (field == "Z-RCPT-BAD-COUNT") value = std::to_string(s.n_rcpt_refused);
    else if (field == "Z-RCPT-EXT-COUNT") value = std::to_string(s.n_rcpt_external);
    else if (field == "Z-SPAM-LEVEL") value = std::to_string(s.i_spam_code);
    else if (field == "Z-SMTP-EHLO") value = s.s_ehlo_name;
    else if (field == "Z-CONX-PORT") value = std::to_string(s.i_local_port);
    else if (field == "Z-MAILFROM") value = s.s_reverse_path_wide;
    else if (field == "Z-RCPTS") value = join(s.a_recipients);
    else if (field == "ATTACHMENTS" || field == "ATTACHMENTEXTS") {
        list_parts(run, 0);
        // The joined names serve REMATCH, GREATER and SMALLER; the containment and equality
        // operators go through attachment_listed() name by name.
        value = join(run.part_names);
    } else if (field == "BODYTEXT") {
        list_parts(run, 0);
        value = join(run.part_texts);
    } else if (field == "BODYRAW") {
        list_parts(run, 1);
        value = join(run.part_texts);
    } else {
        // Only from here on is the header needed, so the fields above work even if it cannot be
        // read. A name not handled specially is looked up as a header, and an absent header gives
        // an empty value, not a failure.
        if (!run.ensure_headers()) return false;
        if (field == "SUBJECT-CHARSET") value = run.header("X-QOR-NON-RFC822-HEADER-CHARSET");
        else if (field == "DISPNOTITO") value = run.header("DISPOSITION-NOTIFICATION-TO");
        else if (field == "SUBJECT-DE-PUNCTUATED") {
            // Drops the listed separators, so "F-R.E E" is compared as "FREE".
            for (char c : run.header("SUBJECT"))
                if (std::string_view(" ~^{}|,./\t*-").find(c) == std::string_view::npos) value.push_back(c);
        } else if (field == "SUBJECT-WCHARLEN") value = std::to_string(qor::utf16_length(run.header("SUBJECT")));
        else value = run.header(field);
    }
    return true;
}

// Some attachment name (or its extension) equals one of the key's entries.
bool attachment_listed(FilterRun& run, const std::string& field, const std::string& key)
{
    // Needs run.part_names, which evaluate_condition has filled through field_value() by then.
    // Entries are matched whole and ignoring case: the key "exe,bat" fits an attachment
    // "Setup.EXE" under ATTACHMENTEXTS.
    StringArray entries;
    UTL_str_tokenize_w(",", key, entries);
    for (const std::string& name : run.part_names) {
        const std::string have = field == "ATTACHMENTEXTS" ? extension_of(name) : name;
        // Empty entries would otherwise equal the empty extension of a name without a dot.
        for (const std::string& e : entries)
            if (!e.empty() && qor::casefold_equal(have, e)) return true;
    }
    return false;
}

int regex_condition(FilterRun& run, const std::string& expression, const std::string& value)
{
    // Each expression is compiled once per run. A failed compile is stored too, with its error, so
    // the same expression is not parsed again for later rules.
    auto it = run.regexes.find(expression);
    if (it == run.regexes.end()) {
        FilterRun::CachedRegex entry;
        entry.regex = RuleRegex::compile(expression, &entry.error);
        it = run.regexes.emplace(expression, std::move(entry)).first;
    }
    if (!it->second.regex) {
        UTL_gui_send_server_activity_if_changed(
            1,
            std::string("RegEx syntax error has occurred while analyzing : ") +
                APP_rule_regex_error_text(it->second.error) + ", this syntax " + expression +
                " can not be applied.",
            "37");
        return kNotApplicable;
    }
    // An exception passing this point would end the whole run in RunFilters; caught here, it costs
    // only this condition.
    try {
        const int m = it->second.regex->match(value);
        return m < 0 ? kNotApplicable : (m == 1 ? kTrue : kFalse);
    } catch (...) {
        return kNotApplicable;
    }
}

int evaluate_condition(FilterRun& run, const std::string& field, const std::string& op, std::string key)
{
    if (field == "Z-ALWAYS") return kTrue;
    const bool regex = op == "REMATCH";
    // The expression stays as written: the translator folds it itself, and the same text serves as
    // cache key and in the error message.
    if (!regex) key = qor::casefold(key);
    std::string value;
    if (!field_value(run, field, value)) return kNotApplicable;
    if (regex) return regex_condition(run, key, value);
    value = qor::casefold(value);

    const bool attachments = field == "ATTACHMENTS" || field == "ATTACHMENTEXTS";
    if (op == "CONTAIN" || op == "NCONTAIN") {
        bool has;
        if (attachments) {
            has = attachment_listed(run, field, key);
        } else if (field == "Z-RCPTS") {
            // Each recipient is compared whole; a search in the joined text would also hit a part
            // of a longer address.
            has = false;
            for (const std::string& r : run.session.a_recipients)
                if (qor::casefold_equal(r, key)) has = true;
        } else {
            has = value.find(key) != std::string::npos;
        }
        // One comparison serves both operators: NCONTAIN with has false compares false with false
        // and yields kTrue.
        return (op == "CONTAIN") == has ? kTrue : kFalse;
    }
    if (op == "EQUAL" || op == "NEQUAL") {
        const bool equal = attachments ? attachment_listed(run, field, key) : value == key;
        return (op == "EQUAL") == equal ? kTrue : kFalse;
    }
    if (op == "GREATER" || op == "SMALLER") {
        // Text that is not numeric makes the condition not applicable, so under AND it does not
        // block the rule. The comparison is by number: "10" is greater than "9", unlike in text
        // order.
        if (!UTL_str_is_numeric_a(value) || !UTL_str_is_numeric_a(key)) return kNotApplicable;
        const double v = std::strtod(value.c_str(), nullptr);
        const double k = std::strtod(key.c_str(), nullptr);
        return (op == "GREATER" ? v > k : v < k) ? kTrue : kFalse;
    }
    return kNotApplicable;
}

// Evaluates the rule's conditions; true when the rule fires.
bool conditions_fire(FilterRun& run, const qor::TextMap& rule)
{
    const std::string selector = rule_value(rule, "CONDITION_SELECTOR");
    std::vector<int> slots;
    // Conditions must be numbered without gaps: with CONDITION1_ON and CONDITION3_ON alone, the
    // scan stops at 2 and the third is not read.
    for (int n = 1; n <= kMaxConditions; ++n) {
        const std::string prefix = "CONDITION" + std::to_string(n);
        auto on = rule.find(prefix + "_ON");
        if (on == rule.end()) break;
        auto field = rule.find(prefix + "_IF");
        auto op = rule.find(prefix + "_HAS");
        auto key = rule.find(prefix + "_KEY");
        if (!scope_applies(on->second, run.event) || field == rule.end() || op == rule.end() || key == rule.end()) {
            slots.push_back(kNotApplicable);
            continue;
        }
        const int r = evaluate_condition(run, field->second, op->second, key->second);
        slots.push_back(r);
        // Stops as soon as the outcome is settled, which spares the later conditions and the file
        // reads they may need.
        if (selector == "AND" && r == kFalse) break;
        if (selector == "OR" && r == kTrue) break;
    }
    bool applicable = false, any_false = false, any_true = false;
    for (int r : slots) {
        if (r == kNotApplicable) continue;
        applicable = true;
        if (r == kFalse) any_false = true;
        if (r == kTrue) any_true = true;
    }
    // Slots that are not applicable carry no weight: under AND, one such slot plus a true one
    // fires the rule. If there are no others, or no conditions at all, the rule does not fire.
    if (!applicable) return false;
    if (selector == "AND") return !any_false;
    if (selector == "OR") return any_true;
    // A selector other than "AND" or "OR" never fires, even if each condition is true.
    return false;
}

// Removes the run's temporary copies, keeping the one handed back.
void remove_temp_files(const FilterRun& run, const std::string& keep)
{
    for (const std::string& p : run.temp_files)
        if (p != keep && UTL_fs_file_exists(p)) UTL_fs_delete_file(p);
}

}  // namespace

int AppCmdProcessor::RunFilters(int event, std::string message_path, std::string header_text,
                                std::string /*unused*/, std::string recipient, std::string folder_name,
                                std::string* rule_name, std::string* modified_copy, std::string* bind_address,
                                std::string* ehlo_name, std::string pop3_copy_path, int loop_counter)
{
    int expected = 0;
    // The flag is set only if it was 0, and only the call that set it resets it at the end, so a
    // nested or parallel run does not clear another's mark.
    const bool set_running = i_running.compare_exchange_strong(expected, 1);
    std::string local_rule, local_modified, local_bind, local_ehlo;
    FilterRun run(*this);
    run.event = event;
    run.message_path = std::move(message_path);
    run.header_text = std::move(header_text);
    run.recipient = std::move(recipient);
    run.folder_name = std::move(folder_name);
    run.pop3_copy_path = std::move(pop3_copy_path);
    run.loop_counter = loop_counter;
    // Callers may pass null for any of the four outputs; a local string then takes its place, so
    // the run can write through these pointers without checks.
    run.rule_name = rule_name ? rule_name : &local_rule;
    run.modified_copy = modified_copy ? modified_copy : &local_modified;
    run.bind_address = bind_address ? bind_address : &local_bind;
    run.ehlo_name = ehlo_name ? ehlo_name : &local_ehlo;

    int result = kFilterNothingFired;
    try {
        // One snapshot for the whole run, whatever reload happens meanwhile.
        const auto filters = cmap_filters.snapshot();
        if (!IsStopping(1) && !filters->empty()) {
            // While the list is being reloaded no rule is run, and the result stays
            // kFilterNothingFired.
            if (i_filters_loading.load()) {
                UTL_gui_send_server_activity(1, "filter execution aborted due to updating filters list", 0);
            } else {
                StringArray keys;
                UTL_str_sort_map_keys(filters.get(), &keys, 0, 0);
                for (const std::string& key : keys) {
                    auto it = filters->find(key);
                    if (it == filters->end() || it->second.empty()) continue;
                    std::string path;
                    if (!APP_get_filter_rule_path(it->second, path)) continue;
                    qor::TextMap rule;
                    if (!APP_load_filter_rule(path, &rule)) continue;
                    // Only the exact text "NO" disables a rule; a missing entry leaves it enabled.
                    if (rule_value(rule, "RULEENABLED") == "NO") continue;
                    if (!target_applies(run, rule)) continue;
                    UTL_gui_update_run_counter(key, 0, 0);
                    // Taken before the conditions, so the start time handed to
                    // APP_filter_fire_rule covers their evaluation too.
                    const auto started = std::chrono::steady_clock::now();
                    if (!conditions_fire(run, rule)) continue;
                    // A false return ends the loop and the remaining rules are not looked at; true
                    // moves on to the next rule.
                    if (!APP_filter_fire_rule(run, key, rule, result, started)) break;
                }
            }
        }
    } catch (const FilterRunAbort&) {
        result = kFilterActionFailed;
    } catch (...) {
        // The run ends with the result reached so far.
    }
    // Only a modification that is the run's result reaches the caller.
    if (result != kFilterModified && !run.modified_copy->empty()) {
        // The path is put on the removal list before it is cleared; the other way round the file
        // would be left behind.
        run.keep_temp(*run.modified_copy);
        run.modified_copy->clear();
    }
    // Has its own try so that an exception while deleting does not alter the result or skip the
    // reset of i_running.
    try {
        remove_temp_files(run, *run.modified_copy);
    } catch (...) {
    }
    if (set_running) i_running = 0;
    return result;
}
