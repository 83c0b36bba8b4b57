#pragma once
// Filter rules: AppCmdProcessor::RunFilters (declared in the session's
// "delivery of a received message" block) applies the administrator's rules
// in the FILTER folder to one message at one moment of its life.
//
// A run (smtp/FilterRules.cpp) takes one snapshot of the rule list and runs
// the rules in the order of their lower-cased file names; a rule applies to
// its target (account, department, domain), evaluates its conditions on the
// message and its session, and when it fires its single action runs
// (smtp/FilterActions.cpp). The run's result is that of the last rule that
// fired. Actions that change the message never touch the message file: they
// write a temporary copy beside it, and the last one reaches the caller
// through the modified-copy output; every other temporary file of the run is
// removed before the run returns, whatever way it ends.
//
// Callers: recipient routing (receiving event for local recipients, sending
// event for authenticated senders) and, through the same entry point, the
// IMAP commands that write a message into a folder.

#include <string>

// When a run happens.
enum FilterEvent : int {
    EVENT_ON_RECEIVE = 1,                // a received message about to be stored locally
    EVENT_ON_SEND = 2,                   // an authenticated sender's message being routed
    EVENT_ON_WRITE_TO_IMAP_FOLDER = 4,   // IMAP APPEND and COPY
};

// What a run did.
enum FilterResult : int {
    kFilterActionFailed = -1,  // a rule fired but its action failed
    kFilterNothingFired = 0,
    kFilterModified = 1,
    kFilterDeleted = 2,
    kFilterCopied = 3,
    kFilterMoved = 4,
    kFilterMailedAgain = 5,
    kFilterDelaySending = 6,
    kFilterNoArchive = 7,
    kFilterRerouted = 8,
};

// "EVENT_ON_RECEIVE", "EVENT_ON_SEND", "EVENT_ON_WRITE_TO_IMAP_FOLDER" ("" other).
const char* APP_filter_event_name(int event);

// The tag ACT_SPAM_TAG leaves on the session (with its trailing blank).
inline constexpr const char* kFilterSpamTag = "Spam-Mordanex ";
