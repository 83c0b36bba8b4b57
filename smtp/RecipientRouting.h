#pragma once
// Routing of one recipient of a received message:
// AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML_sub (declared in the session's
// "delivery of a received message" block). For one address it runs the
// sending-event rules of an authenticated sender, looks the address up among
// the local accounts and then
//   - stores the message for a local account (POP3 and IMAP copies, each
//     only while that listener runs and the account allows it; CC_TO
//     addresses and group members go to the second pass; archive copy),
//   - refuses it with a notice to the sender (expired account, internal-only
//     account, no such user in a served domain, internal-only sender),
//   - or writes a queue entry for another host (control file first, message
//     last, both fsync'd).
// Each outcome has its journal line; what became of the address is appended
// to the session's a_routed (RouteOutcome, smtp/DeliverMessage.h). A copy
// that could not be written is journalled with its reason. A local
// recipient counts as failed only when none of the copies it takes was
// stored (a stored copy beside a failed one is kRouteStoredPartly); the
// automatic reply and the archive copy follow only a message the account
// has. What the client is told is decided over all recipients
// (smtp/DeliverMessage.h).
//
// The session's IMAP_ZZZZ_copy_msg_to (the "Items Sent" copy) lives in the
// same file.

#include <string>

// RoutingMode: why a recipient is routed; the word starts the journal ACTION
// and the value is the CCTO line of a queue entry.
enum RoutingMode : int {
    kRouteModeSend = 0,     // "send": the accepted recipients
    kRouteModeCopy = 1,     // "ccto": addresses routing added
    kRouteModeResend = 2,   // "resend": a rule mails the message again
    kRouteModeForward = 3,  // "forward": a rule forwards it
};

// Stores a further copy of a received message for the local recipient being
// routed (a receive-event rule's copy into its POP3 inbox): with the
// recipient's Return-Path field in front while that recipient is routed, a
// plain copy otherwise. Tells the message index the folder changed. 1 / 0.
int APP_store_received_copy(const std::string& source, const std::string& target);

// "send", "ccto", "resend", "forward" ("send" for an unknown value).
const char* APP_routing_mode_word(int mode);

// The notice sent to the sender when a recipient is refused.
std::string APP_routing_refusal_text(const std::string& recipient, const std::string& reason);
