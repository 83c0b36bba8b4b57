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
#include "message/ImapSearch.h"
#include "platform/CaseFold.h"

namespace {

// Tokens a search may have; a longer one matches nothing.
constexpr std::size_t kMaxTokens = 32;
// One "* SEARCH" response however many match; it goes out in pieces of
// about this size.
constexpr std::size_t kSendBlock = 1048576;

}  // namespace

int AppCmdProcessor::IMAP_SEARCH(const std::string& tag, const std::string& args, int uid_mode)
{
    try {
        if (s_current_path.empty() || s_current_path == "/") {
            SendDirectMsgThread(tag + " NO SEARCH error: select a mailbox first\r\n");
            return 0;
        }
        const std::string criteria = UTL_str_trim_a(args);
        std::vector<std::string> tokens;
        if (criteria.empty() || UTL_imap_split_search_tokens(criteria, tokens, -1) != 1 || tokens.empty()) {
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

        std::string out;
        out.swap(s_change_lines);
        out += "* SEARCH";
        bool in_pieces = false;
        if (tokens.size() <= kMaxTokens) {
            for (std::int32_t seq = 1; seq <= MessageIndex.message_count; ++seq) {
                if (IsStopping(2)) return 0;
                const MessageIndexEntry* e = MessageIndex.at(seq);
                if (e == nullptr || e->name_lower.empty()) continue;
                ImapSearchMessage msg;
                msg.path = e->path;
                msg.flags = APP_message_session_flags(*e);
                msg.internal_date = APP_imap_internal_date(*e);
                msg.size = e->size;
                msg.uid = e->uid;
                msg.highest_uid = MessageIndex.highest_uid;
                msg.sequence_number = static_cast<std::uint64_t>(seq);
                msg.highest_sequence = static_cast<std::uint64_t>(MessageIndex.message_count);
                if (UTL_imap_match_search_tokens(tokens, msg) != 1) continue;
                out += ' ';
                out += uid_mode ? std::to_string(e->uid) : std::to_string(seq);
                if (out.size() > kSendBlock) {
                    if (SendBulkMsg(out) < 0) return 0;
                    out.clear();
                    in_pieces = true;
                }
            }
        }
        out += "\r\n";
        if (IsStopping(2)) return 0;
        out += tag + " OK SEARCH completed successfully\r\n";
        if (in_pieces)
            SendBulkMsg(out);
        else
            SendDirectMsgThread(out);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_SEARCH()");
    }
    return 0;
}
