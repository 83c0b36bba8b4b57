#pragma once
// RCPT TO: whether the server takes mail for one more recipient of the
// current SMTP transaction (AppCmdProcessor::ESMTP_RCPT, smtp/SmtpRcpt.cpp).
//
// The checks, in order; the first refusal answers:
//   command form -> path -> account look-up -> the account's sender list ->
//   internal-only accounts -> (unauthenticated sessions) spam policy, local
//   accounts, backup-MX domains and aliases, relaying -> characters of the
//   local part -> recipient limit -> logon-before-SMTP relaying -> send-as ->
//   grey listing -> accept.
// A refused recipient in a served domain may produce a delivery notice to
// the sender (delivery/Notices.h).
//
// Logon-before-SMTP: a client that may relay only because an account logged
// in over POP3 or IMAP from its address may send only as that account's full
// address (the account name recorded with the login: "user@domain", or a
// bare name, which then must resolve to the same account as the sender).

// Installs the RCPT handler into the SMTP command table. Idempotent; the
// program calls it once before the service starts.
void APP_register_smtp_rcpt_handlers();
