// IMAP UID: FETCH, STORE, SEARCH, EXPUNGE and COPY with UIDs in place of
// sequence numbers; and the installation of the message commands into the
// IMAP command table.
#include "core/Text.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageCommands.h"
#include "message/ImapLiteral.h"
#include "platform/CaseFold.h"

// Takes the subcommand off the front of the arguments and hands the remainder to the method that
// also serves the plain command, with a last argument of 1 where the plain rows below pass 0. For
// example, "FETCH 5:7 (FLAGS)" calls IMAP_FETCH with "5:7 (FLAGS)" and 1. The subcommand's own
// result is returned; an unknown word is answered with BAD and gives 0, as does a caught
// exception.
int AppCmdProcessor::IMAP_UID(const std::string& tag, const std::string& args, const std::string& line)
{
    (void)line;
    try {
        std::string word, rest;
        UTL_str_split_first_raw_a(" ", UTL_imap_trim_command_text(args), word, rest);
        word = UTL_str_trim_a(word);
        rest = UTL_imap_trim_command_text(rest);
        if (qor::ascii_iequal(word, "FETCH")) return IMAP_FETCH(tag, rest, 1);
        if (qor::ascii_iequal(word, "STORE")) return IMAP_STORE(tag, rest, 1);
        if (qor::ascii_iequal(word, "SEARCH")) return IMAP_SEARCH(tag, rest, 1);
        if (qor::ascii_iequal(word, "EXPUNGE")) return IMAP_EXPUNGE(tag, rest, 0, 0, 1);
        if (qor::ascii_iequal(word, "COPY")) return IMAP_COPY(tag, rest, 1);
        SendDirectMsgThread(tag + " BAD UID error: invalid argument\r\n");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_UID()");
    }
    return 0;
}

// Fills in rows the command table already holds and adds none, so a word without a row is passed
// over silently.
void APP_register_imap_message_handlers()
{
    struct Row {
        const char* word;
        CommandHandler handler;
    };
    // EXPUNGE and COPY get no handler here; this table reaches them only through UID.
    static const Row rows[] = {
        {"FETCH", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_FETCH(c.tag, c.arguments, 0); }},
        {"STORE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_STORE(c.tag, c.arguments, 0); }},
        {"SEARCH", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_SEARCH(c.tag, c.arguments, 0); }},
        {"UID", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_UID(c.tag, c.arguments, c.line); }},
    };
    for (const Row& r : rows)
        if (CommandRow* row = APP_find_command_row(kProtocolImap, r.word)) row->handler = r.handler;
    // Answers the host thread may give without waiting for the disk.
    if (CommandRow* row = APP_find_command_row(kProtocolImap, "FETCH")) row->host_step = APP_imap_fetch_on_host;
    if (CommandRow* row = APP_find_command_row(kProtocolImap, "SEARCH")) row->host_step = APP_imap_search_on_host;
    if (CommandRow* row = APP_find_command_row(kProtocolImap, "UID"))
        row->host_step = [](AppCmdProcessor& s, const SessionCommand& c) {
            // The search step runs only when the fetch step returned 0, and a nonzero result from
            // either becomes 1.
            return APP_imap_fetch_on_host(s, c) != 0 || APP_imap_search_on_host(s, c) != 0 ? 1 : 0;
        };
}
