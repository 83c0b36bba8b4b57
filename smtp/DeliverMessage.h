#pragma once
// Delivery of a received message: AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML
// (declared in the session's "delivery of a received message" block) takes
// the spool file of the current SMTP transaction to every recipient: virus
// scan, DKIM signature, the queue throttle for long recipient lists, a first
// pass over the accepted recipients and a second over the addresses routing
// added (copy-to addresses, group members), then the spool file goes.
//
// What the client is told. Each routed address leaves one entry in the
// session's a_routed with its RouteOutcome. The message counts as accepted
// (DATA answers "250 Ok, mail queued") only when both passes ran to their end
// and no address failed: every recipient was stored, queued, or dealt with
// on purpose (refused with a notice, dropped by a rule, expanded as a group).
// Otherwise DATA answers 451 and the spool file stays where it is: nothing is
// deleted that has not been placed everywhere it had to go. A client that
// retries after a 451 may cause a second copy for the recipients that were
// already stored; a duplicate is preferred to a lost message.
//
// Runs on the session's worker thread or on the delivery thread.

#include <atomic>
#include <string>

class AppCmdProcessor;

// What routing did with one address (AppCmdProcessor::RoutedRecipient::outcome).
enum RouteOutcome : int {
    kRouteFailed = -1,   // a copy or the queue entry could not be written
    kRouteNone = 0,      // routing ended early (a failure inside the routine)
    kRouteStored = 1,    // every mailbox copy the account takes was written
    kRouteQueued = 2,    // a complete queue entry for another host exists
    kRouteRefused = 3,   // refused (expired, internal-only, no such user): notice and journal
    kRouteDropped = 4,   // a filter rule deleted or moved the message
    kRouteExpanded = 5,  // a group account: its members were added for the second pass
};

// The two replies of DATA after delivery.
inline constexpr const char* kDeliveryAcceptedReply = "250 Ok, mail queued\r\n";
inline constexpr const char* kDeliveryRetryReply =
    "451 Requested action aborted: local error in processing\r\n";

// 1 when the last ESMTP_ZZZZ_Deliver_EML of the session placed the message
// for every recipient (both passes complete, no kRouteFailed or kRouteNone
// entry, at least one routed address), else 0.
int APP_delivery_accepted(const AppCmdProcessor& session);

// kDeliveryAcceptedReply or kDeliveryRetryReply, by APP_delivery_accepted.
std::string APP_delivery_reply(const AppCmdProcessor& session);

// A flag that slows the outbound queue workers down while a message with
// more than 100 recipients is routed. Only the delivery that set it clears it.
extern std::atomic<int> i_outbox_throttle;

// Console counters of failed local and remote deliveries (their sum is
// IDH_R_SMTP_MAIL_FAIL). Reception, routing and the queue workers raise
// them. The delivered-mail counter i_mail_sent is in delivery/Notices.h.
extern std::atomic<int> i_mail_fail_local;
extern std::atomic<int> i_mail_fail_remote;

// Sends the console the failure count (record 3.1.8 IDH_R_SMTP_MAIL_FAIL with
// i_mail_fail_local + i_mail_fail_remote).
void APP_send_mail_fail_count();
