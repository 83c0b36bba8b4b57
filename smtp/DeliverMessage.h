#pragma once
// Delivery of a received message: AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML
// (declared in the session's "delivery of a received message" block) takes
// the spool file of the current SMTP transaction to every recipient: virus
// scan, DKIM signature, the queue throttle for long recipient lists, a first
// pass over the accepted recipients and a second over the addresses routing
// added (copy-to addresses, group members), then the spool file goes.
//
// What the client is told. Each routed address leaves one entry in the
// session's a_routed with its RouteOutcome. Once the message is placed for
// any address (a stored or queued copy, or an address dealt with on purpose:
// refused with a notice, dropped by a rule), DATA answers "250 Ok, mail
// queued", and every address whose copy could not be stored or queued gets
// a failure notice to the sender with the reason (delivery notices on). Only
// when nothing at all was placed does DATA answer 451; the copies made
// besides the recipients' own ("Items Sent", archive) are then removed
// again, so a client that sends again causes no duplicate. Either way the
// spool file goes when delivery ends.
//
// A stop request (shutdown, the reaper) ends delivery early only while
// nothing is placed yet; after that the remaining addresses are routed, so a
// message is never half delivered without the client knowing.
//
// Runs on the session's worker thread or on the delivery thread.

#include "delivery/QueueWorker.h"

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
    kRouteStoredPartly = 6,  // one mailbox copy stored, another failed (told to the sender)
};

// The two replies of DATA after delivery.
inline constexpr const char* kDeliveryAcceptedReply = "250 Ok, mail queued\r\n";
inline constexpr const char* kDeliveryRetryReply =
    "451 Requested action aborted: local error in processing\r\n";

// 1 when the last ESMTP_ZZZZ_Deliver_EML of the session placed the message
// for at least one address (an entry of a_routed other than kRouteFailed,
// kRouteNone and kRouteExpanded), else 0.
int APP_delivery_accepted(const AppCmdProcessor& session);

// kDeliveryAcceptedReply or kDeliveryRetryReply, by APP_delivery_accepted.
std::string APP_delivery_reply(const AppCmdProcessor& session);

// i_outbox_throttle (slows the queue workers down while a message with more
// than 100 recipients is routed) and the failure counters i_mail_fail_local
// and i_mail_fail_remote are in delivery/QueueWorker.h.

// Sends the console the failure count (record 3.1.8 IDH_R_SMTP_MAIL_FAIL with
// i_mail_fail_local + i_mail_fail_remote).
void APP_send_mail_fail_count();
