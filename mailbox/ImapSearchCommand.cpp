// IMAP SEARCH and UID SEARCH: every message of the selected folder is
// judged by the whole criteria (sequence sets and UID sets among them are
// keys like any other, so "UNSEEN 1:3" is the unseen messages among 1 to 3);
// the matching sequence numbers or UIDs go out in one "* SEARCH" response.
#include <mutex>
#include <vector>

#include "core/AppState.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/Charset.h"
#include "message/ImapLiteral.h"
#include "message/ImapSearch.h"
#include "platform/CaseFold.h"

namespace {

// One "* SEARCH" response however many match; it goes out in pieces of
// about this size.
constexpr std::size_t kSendBlock = 1048576;

// Whether the criteria name a key that reads the message file (an argument
// may happen to read so too) or a group, whose keys are not split here.
// Criteria on flags, numbers, sizes and dates of arrival are judged on the
// index alone.
bool search_reads_message(const std::vector<std::string>& tokens)
{
    for (const std::string& t : tokens) {
        if (!t.empty() && t[0] == '(') return true;
        for (const char* k : {"BCC", "BODY", "CC", "FROM", "HEADER", "SENTBEFORE", "SENTON", "SENTSINCE",
                              "SUBJECT", "TEXT", "TO"})
            if (qor::ascii_iequal(t, k)) return true;
    }
    return false;
}

// Whether the criteria may compare the date of arrival (a group may).
bool search_reads_arrival(const std::vector<std::string>& tokens)
{
    for (const std::string& t : tokens) {
        if (!t.empty() && t[0] == '(') return true;
        for (const char* k : {"BEFORE", "ON", "SINCE"})
            if (qor::ascii_iequal(t, k)) return true;
    }
    return false;
}

// The most messages a SEARCH judged on the host thread may walk.
constexpr std::int32_t kHostSearchMessages = 10000;

}  // namespace

int APP_imap_search_on_host(AppCmdProcessor& s, const SessionCommand& cmd)
{
    std::string criteria;
    int uid_mode = 0;
    if (!APP_imap_command_args(cmd, "SEARCH", criteria, uid_mode)) return 0;
    if (s.s_current_path.empty() || s.s_current_path == "/") return 0;
    std::vector<std::string> tokens;
    if (criteria.empty() || UTL_imap_split_search_tokens(criteria, tokens, -1) != 1 ||
        !UTL_imap_check_search_tokens(tokens) || search_reads_message(tokens))
        return 0;
    // The session idle and its index current: nothing but memory is read.
    std::unique_lock<std::recursive_mutex> exec, index;
    std::string now;
    if (!APP_imap_hold_idle_session(s, exec, index, now) || s.MessageIndex.message_count > kHostSearchMessages)
        return 0;
    APP_imap_dispatch_held(s, cmd, std::move(now));
    return 1;
}

int AppCmdProcessor::IMAP_SEARCH(const std::string& tag, const std::string& args, int uid_mode)
{
    try {
        if (s_current_path.empty() || s_current_path == "/") {
            SendDirectMsgThread(tag + " NO SEARCH error: select a mailbox first\r\n");
            return 0;
        }
        const std::string criteria = UTL_imap_trim_command_text(args);
        std::vector<std::string> tokens;
        if (criteria.empty() || UTL_imap_split_search_tokens(criteria, tokens, -1) != 1 ||
            !UTL_imap_check_search_tokens(tokens)) {
            SendDirectMsgThread(tag + " BAD SEARCH error: can't fetch the data\r\n");
            return 0;
        }
        // CHARSET names how literal arguments are written: the criteria are
        // read again in that charset. Both tokens stay (CHARSET matches).
        if (tokens.size() >= 2 && qor::ascii_iequal(tokens[0], "CHARSET")) {
            const int codepage = UTL_email_get_codepage_from_charset(tokens[1]);
            if (codepage != -1) {
                tokens.clear();
                UTL_imap_split_search_tokens(criteria, tokens, codepage);
            }
        }

        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        IMAP_ZZZZ_rescan_if_changed();

        // Flags another session changed are told in FETCH lines of their
        // own: before the "* SEARCH" response, or after it once it has begun
        // to go out in pieces.
        std::string changes;
        changes.swap(s_change_lines);
        std::string hits;
        std::string out;
        bool in_pieces = false;
        MessageFileFinder finder;
        bool flags_changed = false;
        // Criteria on flags, numbers, sizes and dates of arrival are judged
        // on the index alone: the files are only looked for (gone, or renamed
        // by another session), not opened.
        const bool reads_message = search_reads_message(tokens);
        const bool reads_arrival = search_reads_arrival(tokens);
        // Nor are they looked for while the index is up to date: every entry
        // names its file as it is.
        const bool index_current = !reads_message && APP_imap_index_current(*this);
        // The criteria taken apart once for all the messages.
        const ImapSearchProgram program = UTL_imap_compile_search(tokens, ImapSearchMessage{}.codepage);
        for (std::int32_t seq = 1; seq <= MessageIndex.message_count; ++seq) {
            if (IsStopping(2)) return 0;
            MessageIndexEntry* e = MessageIndex.at(seq);
            if (e == nullptr || e->name_lower.empty()) continue;
            // The file is read through a descriptor held for the whole
            // match, found by UID when another session renamed it; a
            // message that is gone is judged on what the index holds.
            PinnedMessage pin;
            bool others_changed = false;
            if (reads_message)
                APP_pin_message_file(*e, finder, pin, &others_changed);
            else if (!index_current)
                APP_locate_message_file(*e, finder, &others_changed);
            if (others_changed) {
                flags_changed = true;
                changes += "* " + std::to_string(seq) + " FETCH (FLAGS (" +
                           APP_imap_flag_list(APP_message_session_flags(*e)) + "))\r\n";
            }
            ImapSearchMessage msg;
            msg.path = pin.pinned() ? pin.path() : std::string();
            msg.flags = APP_message_session_flags(*e);
            if (reads_arrival) msg.internal_date = APP_imap_internal_date(*e);
            msg.size = e->size;
            msg.uid = e->uid;
            msg.highest_uid = MessageIndex.highest_uid;
            msg.sequence_number = static_cast<std::uint64_t>(seq);
            msg.highest_sequence = static_cast<std::uint64_t>(MessageIndex.message_count);
            msg.utf8 = i_utf8_mode != 0 ? 1 : 0;
            if (UTL_imap_match_search_program(program, msg) != 1) continue;
            hits += ' ';
            hits += uid_mode ? std::to_string(e->uid) : std::to_string(seq);
            if (hits.size() > kSendBlock) {
                std::string piece;
                if (!in_pieces) {
                    piece.swap(changes);
                    piece += "* SEARCH";
                }
                piece += hits;
                if (SendBulkMsg(piece) < 0) return 0;
                hits.clear();
                in_pieces = true;
            }
        }
        if (flags_changed) APP_imap_recount_flags(MessageIndex);
        if (in_pieces) {
            out = hits + "\r\n" + changes;
        } else {
            out = changes + "* SEARCH" + hits + "\r\n";
        }
        if (IsStopping(2)) return 0;
        out += tag + " OK SEARCH completed successfully\r\n";
        if (in_pieces)
            SendBulkMsg(out);
        else
            SendDirectMsgThread(out);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_SEARCH()");
        if (!IsStopping(2)) SendDirectMsgThread(tag + " NO SEARCH failed\r\n");
    }
    return 0;
}
