#pragma once
// Account authentication: the one routine that decides every login of the
// server, AppCmdProcessor::AuthUserPass (declared in the session block
// "authentication and login bans" of server/AppCmdProcessor.h), its two
// companions SplitUserDomain and CheckClientCertificate, and the plain-text
// login gate every protocol shares.
//
// How a handler logs a client in:
//   1. store the name in s_user_name and call SplitUserDomain();
//   2. store the password (or the client's APOP / CRAM-MD5 hex digest) in
//      s_password; set s_auth_mechanism to "CRAM-MD5" or "EXTERNAL" for those
//      SASL mechanisms ("" for plain passwords, LOGIN and PLAIN); APOP is
//      recognised by s_command == "APOP" on a POP3 session;
//   3. call AuthUserPass(): 1 logged in (i_logged_in 1, cmap_account holds
//      the record, IMAP / POP3 folders mounted), 0 refused (cmap_account
//      emptied, s_auth_reason holds the reason text or is empty when the
//      client must not learn why: unknown account, wrong password).
// The routine never sends anything and never writes the protocol's own
// login journal line, except IMAP success (it writes the "login/IMAP"
// AUDIT line itself).
//
// Denied addresses. A session whose address is denied when it tries to log
// in (the ban came from failures on other connections, or the administrator
// denied it) is refused with kAuthReasonDenied, and any refusal of a denied
// address ends the connection without an answer (the session is stopped, so
// the caller's reply is dropped). Only the failure that brings the ban is
// answered. So parallel sessions of one address get at most the threshold
// plus one failure answers.
//
// Order of the checks (each refusal ends the routine):
//   name characters -> account look-up (capture mode may create it, only for
//   a plain-password login) -> expiry -> NOLOGIN -> credentials by
//   mechanism (directory bind, APOP, CRAM-MD5, EXTERNAL, remote wipe) ->
//   certificate requirements (IMAP / POP3) -> password decision -> failed
//   login counting -> per-service and account switches -> last-seen record
//   -> POP-before-SMTP stamp -> mounts. A POP3 login takes the maildrop
//   lock (AppCmdProcessor::LockMaildrop) after the admission check: a
//   maildrop another session holds refuses the login with
//   kAuthReasonMaildropLocked (not counted as a failure).
// An empty password never logs in, whatever the record holds. Unknown
// accounts, wrong passwords and failed digests are counted for the ban
// (delivery/LoginBans.h).
//
// Directory accounts (ACCOUNTFROMLDAP "1") are checked by a bind through
// CLDAPclient (config/LdapClient.h). The password given for them is kept
// in the session's record only; it is never written to info.ini. When the
// directory cannot be reached the login fails like a wrong password (no
// reason text), the console gets notice "103", and the failure is not
// counted towards a ban.

#include <functional>
#include <string>
#include <string_view>

class AppCmdProcessor;

// The reason texts AuthUserPass leaves in s_auth_reason.
inline constexpr std::string_view kAuthReasonBadName = "username contains invalid character(s)";
inline constexpr std::string_view kAuthReasonNoProfile = "unable to create user profile";
inline constexpr std::string_view kAuthReasonExpired = "account expired";
inline constexpr std::string_view kAuthReasonNoLogin = "account is not allowed to login";
inline constexpr std::string_view kAuthReasonCramMd5 = "authentication via CRAM-MD5 failed";
inline constexpr std::string_view kAuthReasonNoCertLogin =
    "authentication via certificate is unavailable for this account";
inline constexpr std::string_view kAuthReasonSerial = "failed to match TLS Certificate serial number";
inline constexpr std::string_view kAuthReasonCertAndPassword = "required password and certificate both verified";
inline constexpr std::string_view kAuthReasonCertPart = "required password and *certificate* both verified";
inline constexpr std::string_view kAuthReasonPasswordPart = "required *password* and certificate both verified";
inline constexpr std::string_view kAuthReasonCertRequired = "required certificate verified";
inline constexpr std::string_view kAuthReasonDenied = "client IP address is denied";
inline constexpr std::string_view kAuthReasonMaildropLocked = "maildrop already locked";
inline constexpr std::string_view kAuthReasonMaildropUnusable = "unable to lock maildrop";

// The AUDIT information of the plain-text login gate.
inline constexpr std::string_view kAuthInfoNeedsTls = "requires STARTTLS before LOGIN";

// True for the SASL mechanisms that carry the password in clear (PLAIN and
// LOGIN, any letter case): the ones the plain-text login gate applies to.
// CRAM-MD5, EXTERNAL and APOP never reveal the password and pass the gate.
bool APP_is_plain_text_mechanism(std::string_view mechanism);

// The protocol's "login without TLS" switch: SMTP_ALLOW_LOGIN_WO_TLS,
// POP3_ALLOW_LOGIN_WO_TLS or IMAP_ALLOW_LOGIN_WO_TLS as the configuration
// loader parsed it. true when a plain-text login may run on an unencrypted
// connection of that protocol.
bool APP_login_allowed_without_tls(int protocol);

// The same gate as AppCmdProcessor::RefusePlainLoginWithoutTls, for callers
// that hold the session by reference: 1 refused (AUDIT line "login/SMTP",
// "login/POP3" or "login/IMAP", result "fail", info "requires STARTTLS
// before LOGIN" written; s_user_name and s_password emptied), 0 go on.
int APP_refuse_plain_login_without_tls(AppCmdProcessor& session);

// The action word of the protocol's login journal lines ("login/SMTP",
// "login/POP3", "login/IMAP").
std::string APP_login_action(int protocol);

// Installs the POP3 USER and PASS handlers into the command table
// (idempotent). Called once at process entry, before the service starts.
void APP_register_auth_handlers();

// Failed logins count toward the client address's ban; the login bans plug
// their counter in at start (APP_register_login_bans). The counter returns 1
// when this failure banned the address, else 0. Until then nothing is
// counted.
void APP_register_failed_login_counter(std::function<int(std::string ip, std::string user)> count);

// A POP3 login opens the maildrop: the mailbox handlers plug in the step
// that fixes the session's message list at that moment (APP_register_pop3_handlers).
// Until then the list is taken by the first command that needs it.
void APP_register_pop3_maildrop_opener(std::function<void(AppCmdProcessor& session)> open);
