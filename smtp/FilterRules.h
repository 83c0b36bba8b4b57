#pragma once
// Filter rules: AppCmdProcessor::RunFilters (declared in the session's
// "delivery of a received message" block) applies the administrator's rules
// to one message at one moment of its life. No rule is applied in this build:
// every run returns kFilterNothingFired and leaves its outputs alone.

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
