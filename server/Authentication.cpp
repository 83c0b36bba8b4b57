// The login check of every protocol: AppCmdProcessor::AuthUserPass with its
// helpers SplitUserDomain and CheckClientCertificate, and the plain-text
// login gate. The contract is in server/Authentication.h.
#include "server/Authentication.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/AppState.h"
#include "config/CertAuthority.h"
#include "config/Domains.h"
#include "config/IpAccess.h"
#include "config/LdapClient.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"
#include "server/AppCmdProcessor.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

using qor::ascii_iequal;

namespace {

// The login bans count failed logins; they plug in at start.
std::mutex g_failed_login_mu;
std::function<int(std::string, std::string)>& failed_login_counter()
{
    static std::function<int(std::string, std::string)> f;
    return f;
}

// 1 when this failure banned the address, else 0 (also while nothing counts).
int count_failed_login(const std::string& ip, const std::string& user)
{
    std::function<int(std::string, std::string)> f;
    {
        std::lock_guard<std::mutex> g(g_failed_login_mu);
        f = failed_login_counter();
    }
    return f ? f(ip, user) : 0;
}


std::mutex g_maildrop_opener_mu;
std::function<void(AppCmdProcessor&)>& maildrop_opener()
{
    static std::function<void(AppCmdProcessor&)> f;
    return f;
}

void open_pop3_maildrop(AppCmdProcessor& s)
{
    std::function<void(AppCmdProcessor&)> f;
    {
        std::lock_guard<std::mutex> g(g_maildrop_opener_mu);
        f = maildrop_opener();
    }
    if (f) f(s);
}

// A refusal inside AuthUserPass: the reason (possibly empty) travels with it.
struct LoginRefused {
    std::string reason;
};

std::string hex_lower(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// HMAC-MD5 of `data` keyed with `key`, lower-case hex; "" on failure.
std::string hmac_md5_hex(const std::string& key, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t out_len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof(out), &out_len))
        return {};
    return hex_lower(out, out_len);
}

// The client's hex digest against the expected one; a digest outside 1 to
// 64 bytes never matches.
bool digest_matches(const std::string& expected, const std::string& given)
{
    if (expected.empty() || given.empty() || given.size() > 64) return false;
    return ascii_iequal(expected, given);
}

std::string value_of(const AccountRecord& record, const char* key)
{
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

std::string format_last_seen(const CivilTime& t)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2d/%.2d/%d %.2d00 hours", t.month, t.day, t.year, t.hour);
    return buf;
}

const char* protocol_word(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return "SMTP";
    case kProtocolImap: return "IMAP";
    case kProtocolPop3: return "POP3";
    default: return "";
    }
}

bool is_certificate_mode(const std::string& mode)
{
    return mode == "CERTIFICATE_AND_PASSWORD" || mode == "CERTIFICATE_OR_PASSWORD" || mode == "CERTIFICATE";
}

// The half-day stamp for POP-before-SMTP relaying. Both maps lock
// themselves; the busy flag keeps the pair consistent for readers that test
// it. A stamp is never dropped: the flag is waited for (briefly). Only an
// account that may send by SMTP itself stamps, and never a login that only
// shows the remote-wipe view: the stamp lets the address relay as that
// account without a login.
void stamp_pop_before_smtp(const std::string& client_ip, const std::string& user, const AccountRecord& account,
                           bool wipe_session)
{
    if (wipe_session || value_of(account, "SMTPENABLED") != "1") return;
    const int mode = i_conf_pop3_before_smtp.load();
    if (mode != 2 && !(mode == 1 && is_ip_allowed(qor::kIpCheckPrivate, client_ip) == 1)) return;
    const std::string stamp = APP_pop_before_smtp_stamp(UTL_time_local_now());
    bool owned = false;
    for (int i = 0; i < 200 && !owned; ++i) {
        int expected = 0;
        owned = i_pop_before_smtp_busy.compare_exchange_strong(expected, 1);
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cmap_pop_before_smtp_time.set(client_ip, stamp);
    cmap_pop_before_smtp_user.set(client_ip, user);
    if (owned) i_pop_before_smtp_busy = 0;
}

}  // namespace

// ---- the plain-text login gate ---------------------------------------------------

bool APP_is_plain_text_mechanism(std::string_view mechanism)
{
    return ascii_iequal(mechanism, "PLAIN") || ascii_iequal(mechanism, "LOGIN");
}

bool APP_login_allowed_without_tls(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return i_conf_smtp_allow_login_wo_tls.load() != 0;
    case kProtocolPop3: return i_conf_pop3_allow_login_wo_tls.load() != 0;
    case kProtocolImap: return i_conf_imap_allow_login_wo_tls.load() != 0;
    default: return true;
    }
}

std::string APP_login_action(int protocol)
{
    return std::string("login/") + protocol_word(protocol);
}

int APP_refuse_plain_login_without_tls(AppCmdProcessor& session)
{
    if (session.i_tls_on.load() != 0 || APP_login_allowed_without_tls(session.i_protocol)) return 0;
    // The refusal names the account that tried (the journal escapes it);
    // only then is the name forgotten, so that nothing can log in with it.
    JournalEvent e;
    e.type = kJournalAudit;
    e.ip = session.s_client_ip;
    e.account = session.s_user_name;
    e.domain = session.s_host;
    e.action = APP_login_action(session.i_protocol);
    e.number1 = session.i_spam_code;
    e.number2 = session.i_tls_on.load();
    e.logged_in = session.i_logged_in.load();
    e.result = "fail";
    e.info = std::string(kAuthInfoNeedsTls);
    UTL_log_write_journal(1, e);
    session.s_user_name.clear();
    session.s_password.clear();
    return 1;
}

int AppCmdProcessor::RefusePlainLoginWithoutTls()
{
    return APP_refuse_plain_login_without_tls(*this);
}

// ---- SplitUserDomain ---------------------------------------------------------------

int AppCmdProcessor::SplitUserDomain()
{
    if (UTL_str_is_email_address_a(s_user_name)) {
        std::string user, domain;
        UTL_str_split_first_a("@", s_user_name, user, domain);
        s_user_name = user;
        s_host = domain.empty() ? std::string("DEFAULT") : domain;
    } else {
        s_host = "DEFAULT";
    }
    return 1;
}

// ---- CheckClientCertificate -------------------------------------------------------

int AppCmdProcessor::CheckClientCertificate(std::string* reason)
{
    auto refuse = [reason](const char* text) {
        if (reason) *reason = text;
        return 0;
    };
    if (i_tls_on.load() == 0) return 0;
    if (p_tls == nullptr) return refuse(", ssl object is NULL");

    X509* cert = SSL_get1_peer_certificate(p_tls);
    i_cert_checked = 1;
    if (cert == nullptr) {
        i_cert_verified = -1;
        return refuse(", client certificate is missing");
    }
    struct CertFree {
        X509* c;
        ~CertFree() { X509_free(c); }
    } cert_guard{cert};

    i_cert_verified = 0;
    if (SSL_get_verify_result(p_tls) != X509_V_OK) return refuse(", client certificate was not issued by this server");

    std::string serial;
    if (!UTL_ssl_get_cert_serial(cert, &serial) || serial.empty())
        return refuse(", failed to extract serial number from client certificate");
    s_cert_serial = serial;

    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1) : -1;
    if (index < 0) return refuse(", missing emailAddress attribute within client certificate");
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length < 0 || utf8 == nullptr) return refuse(", missing emailAddress attribute within client certificate");
    std::string email(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);

    std::string local, domain;
    UTL_str_split_first_raw_a("@", email, local, domain);
    if (local != s_user_name) {
        if (local.empty() || !s_user_name.empty())
            return refuse(", username does not match the emailAddress within client certificate");
        s_user_name = local;  // no name given yet: the certificate names the account
    }
    s_host = domain;
    i_cert_verified = 1;
    return 1;
}

// ---- AuthUserPass ------------------------------------------------------------------

int AppCmdProcessor::AuthUserPass()
{
    UTL_log_trace_enter("AppCmdProcessor::AuthUserPass");
    // A.1 Every attempt starts logged out and without the views of an earlier one.
    i_logged_in = 0;
    s_auth_reason.clear();
    i_wipe_mode = 0;
    i_archive_view = 0;
    i_read_only_view = 0;
    const std::string mechanism = s_auth_mechanism;
    const bool is_apop = i_protocol == kProtocolPop3 && s_command == "APOP";
    const bool is_cram = ascii_iequal(mechanism, "CRAM-MD5");
    const bool is_external = ascii_iequal(mechanism, "EXTERNAL") && i_protocol != kProtocolSmtp;
    // Mechanisms that carry the password itself (not a digest or a certificate).
    const bool plain_password = !is_apop && !is_cram && !ascii_iequal(mechanism, "EXTERNAL");

    // A failure is counted (and the ban decided) before it is answered.
    bool banned_by_this_failure = false;
    auto count_failure = [&] {
        if (count_failed_login(s_client_ip, s_user_name) == 1) banned_by_this_failure = true;
    };

    try {
        // An address denied while this session was open (a ban after
        // failures on other connections, say) gets no further login.
        if (is_ip_allowed(qor::kIpCheckConnect, s_client_ip) == 0) throw LoginRefused{std::string(kAuthReasonDenied)};
        // A.2
        if (s_user_name.empty() || UTL_str_has_forbidden_chars_utf8(s_user_name, 0))
            throw LoginRefused{std::string(kAuthReasonBadName)};
        // A.3
        const CivilTime now = UTL_time_local_now();
        if (s_user_name.size() >= 5 && s_user_name.compare(0, 4, "xn--") == 0)
            UTL_str_idn_domain_to_unicode(&s_user_name);

        // B.4
        AccountRecord record;
        int found = APP_is_user_present_utf8(s_host, s_user_name, &record);
        // B.5 The record was just read: forget its remembered write time.
        if (found == 1) cmap_file_time.erase(value_of(record, "INIPATH"));

        // B.6 Capture mode: only a plain-password login with a password may
        // create the account; a digest or a certificate proves nothing about
        // a password that does not exist yet.
        // The name must be one an administrator could give the account.
        if (found == -1 && i_conf_account_capture.load() == 104 && !ascii_iequal(s_user_name, "postmaster") &&
            plain_password && !s_password.empty() && UTL_str_is_acceptable_account_name(s_user_name)) {
            std::string domain = s_host;
            std::string users;
            APP_get_users_folder(domain, &users);
            const std::string home = APP_get_account_folder(s_user_name, domain);
            const std::string ini = home.empty() ? std::string() : home + "/info.ini";
            if (!ini.empty() && std::filesystem::exists(ini)) {
                // Made a moment ago by an earlier capture that the index has
                // not picked up yet: use it, never write over it.
                record.clear();
                if (APP_load_user_ini(ini, &record, 0)) {
                    record["INIPATH"] = ini;
                    record["HOMEPATH"] = home;
                    found = 1;
                }
            } else if (!users.empty() && !home.empty()) {
                record.clear();
                if (APP_create_mailbox_folders(s_user_name, domain) && APP_init_account_defaults(&record, s_user_name)) {
                    record["DEPARTMENT"] = "CAPTURED";
                    record["PASSWORD"] = s_password;
                    record["HOMEPATH"] = home;
                    record["INIPATH"] = ini;
                    const std::string lower = qor::casefold(domain);
                    if (!lower.empty() && !ascii_iequal(lower, "default") && UTL_str_is_domain_name(lower) &&
                        !UTL_str_has_forbidden_chars_utf8(lower, 0))
                        record["DOMAIN"] = lower;
                    if (!APP_write_user_ini(ini, &record, s_user_name))
                        throw LoginRefused{std::string(kAuthReasonNoProfile)};
                    found = 1;
                }
            }
        }
        // B.7
        if (found < 1) {
            count_failure();
            throw LoginRefused{};
        }
        cmap_account = std::move(record);
        AccountRecord& account = cmap_account;

        // C.8 - C.10
        std::string given = s_password;
        if (UTL_time_is_before_today(value_of(account, "EXPDATE"))) throw LoginRefused{std::string(kAuthReasonExpired)};
        const std::string auth_with = value_of(account, "AUTHENTICATEWITH");
        if (auth_with == "NOLOGIN") throw LoginRefused{std::string(kAuthReasonNoLogin)};

        // D. Credentials by mechanism.
        const bool directory_account = value_of(account, "ACCOUNTFROMLDAP") == "1";
        const std::string stored = value_of(account, "PASSWORD");
        const std::string previous = value_of(account, "PASSWORD_LAST");
        // Remote wipe: every condition, a previous password that exists and
        // differs from the current one (the owner's own password never wipes).
        const bool wipe_possible = i_protocol == kProtocolImap && value_of(account, "IMAP_REMOTE_WIPE_MODE") == "1" &&
                                   value_of(account, "ACCOUNTFROMLDAP") == "0" && auth_with == "PASSWORD" &&
                                   value_of(account, "GROUP") != "GROUP_ACCOUNT" && !previous.empty() &&
                                   previous != stored;
        int mechanism_ok = 0;
        // The directory could not be asked: the login fails, but the user did
        // nothing wrong, so it is not counted towards a ban.
        bool directory_unreachable = false;
        if (directory_account) {
            // D.11 A bind with an empty password would be an anonymous bind:
            // it proves nothing, so it is not attempted.
            int bind = 0;
            if (!given.empty()) {
                const auto started = std::chrono::steady_clock::now();
                CLDAPclient client;
                const std::string bind_user = APP_config_value("LDAP_INTEGRATION_TYPE") == "LINUX"
                                                  ? value_of(account, "LDAP_DN")
                                                  : s_user_name;
                client.SetParameters(APP_config_value("LDAP_INTEGRATION_HOST"),
                                     UTL_str_to_int_a(APP_config_value("LDAP_INTEGRATION_PORT")),
                                     APP_config_value("LDAP_INTEGRATION_DC"), bind_user, given,
                                     APP_config_value("LDAP_INTEGRATION_GROUPMASK"));
                bind = client.Authenticate();
                if (bind == -1) {
                    UTL_gui_send_server_activity_if_changed(
                        1,
                        "Unable to authenticate user credential with LDAP server(" + client.LastError() +
                            "), please verify LADP server status and settings.",
                        "103");
                    directory_unreachable = true;
                }
                const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count();
                if (waited > 2000) {
                    UTL_gui_send_server_activity_if_changed(
                        2,
                        "Wait time for LDAP account authentication is too long(" + std::to_string(waited) +
                            "ms), please consider convert the LDAP user account to local account for better and "
                            "stabler performance.",
                        "104");
                }
            }
            // Kept in the session's record only; the last-seen write below
            // re-reads the file and never stores it.
            account["PASSWORD"] = given;
            if (bind == 1) mechanism_ok = 1;
        } else if (is_apop && !s_challenge.empty()) {
            // D.12
            if (!stored.empty() && digest_matches(qor::md5_hex(s_challenge + stored), given)) {
                given = stored;
                mechanism_ok = 1;
            }
        } else if (is_cram && !s_challenge.empty()) {
            // D.13
            if (!stored.empty() && digest_matches(hmac_md5_hex(stored, s_challenge), given)) {
                given = stored;
                mechanism_ok = 1;
            } else {
                s_auth_reason = std::string(kAuthReasonCramMd5);
                if (wipe_possible && digest_matches(hmac_md5_hex(previous, s_challenge), given)) {
                    i_wipe_mode = 1;
                    given = stored;
                    mechanism_ok = 1;
                    s_auth_reason.clear();
                }
            }
        } else if (is_external) {
            // D.14
            if (i_cert_verified != 1 || (auth_with != "CERTIFICATE" && auth_with != "CERTIFICATE_OR_PASSWORD"))
                throw LoginRefused{std::string(kAuthReasonNoCertLogin)};
            if (!ascii_iequal(s_cert_serial, value_of(account, "CERTIFICATESERIALNO")))
                throw LoginRefused{std::string(kAuthReasonSerial)};
            mechanism_ok = 1;
        } else if (plain_password && wipe_possible && !given.empty() && given == previous) {
            // D.15
            i_wipe_mode = 1;
            given = stored;
            mechanism_ok = 1;
        }

        // E.16
        s_auth_mechanism.clear();
        const bool password_right = !given.empty() && stored == given && !directory_account;
        // E.17 Certificate requirements (IMAP and POP3). The certificate is
        // examined once per session, but its result is applied to every
        // password login, so a failed EXTERNAL attempt cannot open the way
        // for the password alone.
        if ((i_protocol == kProtocolImap || i_protocol == kProtocolPop3) && !is_external &&
            is_certificate_mode(auth_with)) {
            if (i_cert_checked == 0) CheckClientCertificate(nullptr);
            const bool passed = i_cert_verified == 1;
            // A directory account's password is proved by the bind alone,
            // which the decision below requires; here it is not held
            // against the stored copy.
            const bool password_part = directory_account || password_right;
            if (passed && !ascii_iequal(s_cert_serial, value_of(account, "CERTIFICATESERIALNO")))
                throw LoginRefused{std::string(kAuthReasonSerial)};
            if (auth_with == "CERTIFICATE_AND_PASSWORD") {
                if (!passed || !password_part) {
                    if (!password_part) count_failure();
                    throw LoginRefused{std::string(kAuthReasonCertAndPassword)};
                }
            } else if (auth_with == "CERTIFICATE_OR_PASSWORD") {
                if (i_cert_verified == 0) throw LoginRefused{std::string(kAuthReasonCertPart)};
                if (!password_part) {
                    count_failure();
                    throw LoginRefused{std::string(kAuthReasonPasswordPart)};
                }
            } else if (!passed) {
                throw LoginRefused{std::string(kAuthReasonCertRequired)};
            }
        }

        // F.18 - F.19 The stored password is compared only with a password;
        // a digest that happens to equal it proves nothing.
        const bool good = (plain_password && password_right) || mechanism_ok == 1;
        if (!good) {
            if (!directory_unreachable) count_failure();
            throw LoginRefused{s_auth_reason};
        }
        s_auth_reason.clear();

        // G.20 Admission by protocol.
        const std::string proto = protocol_word(i_protocol);
        const std::string enabled = value_of(account, (proto + "ENABLED").c_str());
        const bool protocol_on = i_protocol == kProtocolSmtp ? enabled == "1" : enabled != "0";
        if (proto.empty() || !protocol_on || value_of(account, "ACCOUNTENABLED") != "1")
            throw LoginRefused{proto + " service not available for this account"};

        // IMAP: the message-index UID bounds start again as those of an
        // empty index; the first folder selected after the login sets them.
        if (i_protocol == kProtocolImap) {
            std::lock_guard<std::recursive_mutex> g(cs_message_index);
            MessageIndex.lowest_uid = 1;
            MessageIndex.highest_uid = 0;
        }

        // A POP3 maildrop is used by one session at a time: the lock is
        // taken now and held until the connection ends.
        if (i_protocol == kProtocolPop3) {
            const int locked = LockMaildrop(value_of(account, "HOMEPATH") + "/POP3");
            if (locked == 0) throw LoginRefused{std::string(kAuthReasonMaildropLocked)};
            if (locked < 0) throw LoginRefused{std::string(kAuthReasonMaildropUnusable)};
        }

        // G.21
        i_logged_in = 1;
        if (i_protocol == kProtocolSmtp) {
            i_spam_code = 0;
            s_spam_tag.clear();
            i_relay_by_address = 0;
        }

        // G.22 Last seen. Only these keys are changed, under the account's
        // lock on a fresh read of the file: the session's copy may be stale
        // (UIDNEXT moves on with every delivery) and, for a directory
        // account, holds the password just given.
        const std::string from_key = proto + "_LAST_ACCESSED_FROM";
        const std::string seen_key = proto + "_LAST_SEEN_ON";
        const std::string seen = format_last_seen(now);
        // A mailbox login of an account without UIDVALIDITY (a record made
        // by hand) gives it the new-account value once, so its message
        // identifiers change this once and never again.
        const bool mailbox = i_protocol == kProtocolImap || i_protocol == kProtocolPop3;
        const bool no_validity = mailbox && UTL_str_trim_a(value_of(account, "UIDVALIDITY")).empty();
        const bool changed = value_of(account, from_key.c_str()) != s_client_ip ||
                             value_of(account, seen_key.c_str()) != seen ||
                             value_of(account, "TRIGGER_REWRITE_INI") == "1" || no_validity;
        if (changed) {
            const std::string ini = value_of(account, "INIPATH");
            cmap_file_time.erase(ini);
            const std::string client_ip = s_client_ip;
            std::string validity;
            APP_update_user_ini(ini, s_user_name, [&](AccountRecord& fresh) {
                fresh[from_key] = client_ip;
                fresh[seen_key] = seen;
                fresh.erase("TRIGGER_REWRITE_INI");
                if (mailbox && UTL_str_trim_a(fresh["UIDVALIDITY"]).empty()) fresh["UIDVALIDITY"] = "1";
                validity = fresh["UIDVALIDITY"];
                return true;
            });
            account[from_key] = s_client_ip;
            account[seen_key] = seen;
            account.erase("TRIGGER_REWRITE_INI");
            if (mailbox && !validity.empty()) account["UIDVALIDITY"] = validity;
        }

        if (i_protocol == kProtocolImap) {
            JournalEvent e;
            e.type = kJournalAudit;
            e.ip = s_client_ip;
            e.account = s_user_name;
            e.domain = s_host;
            e.action = "login/IMAP";
            e.number1 = i_spam_code;
            e.number2 = i_tls_on.load();
            e.logged_in = i_logged_in.load();
            e.result = i_wipe_mode ? "success (fake)" : "success";
            e.info = i_wipe_mode ? "Remote IMAP WipeOut activated" : "";
            UTL_log_write_journal(1, e);
            stamp_pop_before_smtp(s_client_ip, s_user_name, account, i_wipe_mode != 0);

            const std::string group = value_of(account, "GROUP");
            if (i_wipe_mode) {
                // Every path shows the empty NULL folder, and nothing may be
                // written there.
                i_read_only_view = 1;
                const std::string null_folder = APP_folder("NULL");
                if (null_folder.empty()) throw LoginRefused{};
                MountMap.clear();
                MountPath("/", null_folder);
            } else if (group == "BACKUP_VIEWER" || group == "BACKUP_MANAGER") {
                i_archive_view = group == "BACKUP_VIEWER" ? 1 : 2;
                i_read_only_view = i_archive_view == 1 ? 1 : 0;
                const std::string archive = APP_folder("ARCHIVE");
                if (archive.empty()) throw LoginRefused{};
                const std::string domain = value_of(account, "DOMAIN");
                if (i_conf_smtp_archive_dir_structure.load() == 0 || domain.empty()) {
                    MountPath("/", archive);
                } else {
                    auto folder = qor::safe_path_join(archive, domain);
                    if (!folder) throw LoginRefused{};
                    std::error_code ec;
                    std::filesystem::create_directories(*folder + "/INBOX", ec);
                    MountPath("/", *folder);
                }
            } else {
                // INBOX exists from the first login on, not only after the
                // first delivery: the account's folders are made now when
                // the account lives where its name says (existing ones stay).
                const std::string home = value_of(account, "HOMEPATH");
                if (!home.empty() && APP_get_account_folder(s_user_name, s_host) == home)
                    APP_create_mailbox_folders(s_user_name, s_host);
                MountPath("/", home + "/FOLDERS");
            }
        } else if (i_protocol == kProtocolPop3) {
            stamp_pop_before_smtp(s_client_ip, s_user_name, account, i_wipe_mode != 0);
            MountPath("/", value_of(account, "HOMEPATH") + "/POP3");
            s_current_path = "/INBOX";
            // The message list is fixed now, for the whole session, however
            // many messages it holds.
            open_pop3_maildrop(*this);
        }
        return 1;
    } catch (const LoginRefused& refused) {
        s_auth_reason = refused.reason;
    } catch (...) {
        s_auth_reason.clear();
    }
    s_auth_mechanism.clear();
    cmap_account.clear();
    i_logged_in = 0;
    i_wipe_mode = 0;
    i_archive_view = 0;
    i_read_only_view = 0;
    // A refused POP3 login holds no maildrop.
    if (i_protocol == kProtocolPop3) ReleaseMaildrop(false);
    // A refusal of a denied address is not answered: the connection ends
    // here, so that the parallel sessions of one address get no more failure
    // answers than the ban threshold allows. Only the failure that brought
    // the ban is answered; its session ends at its next login attempt.
    if (!banned_by_this_failure && is_ip_allowed(qor::kIpCheckConnect, s_client_ip) == 0) {
        KillMySelf();  // nothing is sent from now on
        Unregister();  // and the descriptor closes
    }
    return 0;
}

// ---- the POP3 maildrop lock -------------------------------------------------------

int AppCmdProcessor::LockMaildrop(const std::string& folder)
{
    std::lock_guard<std::mutex> g(maildrop_mu_);
    if (maildrop_closed_) return -1;
    if (maildrop_lock_.held() && maildrop_folder_ == folder) return 1;
    maildrop_lock_.release();
    maildrop_folder_.clear();
    // A record made by hand may lack the folder; the delivery makes it too.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const InstanceLockResult r = maildrop_lock_.acquire_folder(folder, ec);
    if (r == InstanceLockResult::held_elsewhere) return 0;
    if (r != InstanceLockResult::acquired) return -1;
    maildrop_folder_ = folder;
    return 1;
}

void AppCmdProcessor::ReleaseMaildrop(bool connection_over)
{
    std::lock_guard<std::mutex> g(maildrop_mu_);
    if (connection_over) maildrop_closed_ = true;
    maildrop_lock_.release();
    maildrop_folder_.clear();
}

void APP_register_failed_login_counter(std::function<int(std::string ip, std::string user)> count)
{
    std::lock_guard<std::mutex> g(g_failed_login_mu);
    failed_login_counter() = std::move(count);
}

void APP_register_pop3_maildrop_opener(std::function<void(AppCmdProcessor& session)> open)
{
    std::lock_guard<std::mutex> g(g_maildrop_opener_mu);
    maildrop_opener() = std::move(open);
}
