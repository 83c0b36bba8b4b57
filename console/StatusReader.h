#pragma once
// The console's status reader: APP_MAILSLOT_GUI_THREAD reads the service's
// status records from the status channel's socket and turns each one into
// an effect on the console (activity lines, state elements, counters, the
// account-list refresh). Only datagrams sent by processes of the console's
// own user id are read.
#include <functional>
#include <string>
#include <string_view>

namespace qor::console {

// A record split into its parts: kind, group and code from the first token
// (split at "."), the sender's time stamp (the third token), the text after
// it ("" when nothing follows).
struct StatusRecordParts {
    std::string kind, group, code, stamp, text;
};
StatusRecordParts parse_status_record(std::string_view record);

// Largest record handled; longer ones (and empty ones) are skipped.
inline constexpr std::size_t kStatusRecordMaxBytes = 8192;

// Applies one record (the dispatch of the reader thread). Never throws.
void APP_apply_status_record(std::string_view record);

// The 3.1.1 "0" wait asks this whether the service still runs (tests
// replace it); by default the service control query.
void APP_status_reader_set_service_query(std::function<bool()> still_running);

// A failed read of the status channel, shown as an error line of the
// server activity list (the reader says it once per run of failures).
void report_read_failure(const std::string& error);

// Binds the channel's socket and starts APP_MAILSLOT_GUI_THREAD; false when
// the socket cannot be bound. The thread ends with the console (i_quit).
bool APP_start_status_reader();

}  // namespace qor::console

int APP_MAILSLOT_GUI_THREAD();
