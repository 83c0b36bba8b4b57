/*
 * Judges the mail domain's DNS records, address, certificate and disk space, and writes each
 * verdict into its own page element. One pass reads the primary domain and public address once and
 * hands them to the checks in a fixed order. The MX check comes first because it stores the host
 * text that the reverse-name and certificate checks read later. Many checks also fill a
 * neighbouring element ending in _SOLUTION with a help link, and empty it on success so that an
 * old link does not stay. A missing domain or address ends a check early with its own warning.
 */
#include "console/HealthChecks.h"

#include "config/CertAuthority.h"
#include "config/CertStore.h"
#include "console/CertificatePage.h"
#include "console/QorMsrvDlgb.h"
#include "console/SummaryTab.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Trace.h"
#include "delivery/Dns.h"
#include "delivery/Spf.h"
#include "delivery/TlsRetry.h"
#include "platform/CaseFold.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/statvfs.h>

namespace qor::console {

namespace {

constexpr const char* kMissingDomain = "you have not set Primary Domain";
constexpr const char* kSettingLink =
    "<span class=aface onClick=\"javascript:APP_switchTab('page_id_02');\">Setting</span>";

constexpr const char* kMxTitle =
    "MX record in DNS must be entered correctly, so mails can be directed to your mail server";
constexpr const char* kSpfTitle =
    "SPF record in DNS must be entered correctly, so Internet recipients can identify you as who you cliam to be "
    "and reduce the rejected mail rate. it is an optional feature";
constexpr const char* kSrvTitle =
    "It is advised that you correctly configure SRV records in DNS so to support RFC 6186&#039;s mail client "
    "automatic fetching of mail services and their respective host and port";
constexpr const char* kPtrTitle =
    "apply for IP reverse resolution feature from your ISP so Internet recipient will not regard your mail as spam "
    "mail";
constexpr const char* kCertTitle =
    "to fully utilize SSL/TLS feature, you need a trusted CA signed(paid) certificate that inclues a CN value "
    "matching your primary domain";

// The blocklist operator's pages named in the texts (never contacted).
constexpr const char* kBlocklistHome = "https://www.spamhaus.org";
constexpr const char* kBlocklistLookup = "https://check.spamhaus.org";

// The SPF record this console proposes; kept for the process.
std::mutex g_spf_mu;
// Starts as a general proposal. check_spf replaces it with one that names the relay host when a
// relay is configured and the published record does not cover the sending addresses.
std::string g_spf_proposal = "v=spf1 a mx ~all";

std::string spf_proposal()
{
    // The text is copied while the mutex is held, so the caller can use it after another thread
    // has replaced the proposal.
    std::lock_guard<std::mutex> g(g_spf_mu);
    return g_spf_proposal;
}

void set_spf_proposal(std::string v)
{
    std::lock_guard<std::mutex> g(g_spf_mu);
    g_spf_proposal = std::move(v);
}

std::string warn(const std::string& text)
{
    std::string out;
    UTL_gui_format_state_text(0, text, &out);
    return out;
}

std::string help(int topic, const std::string& title)
{
    std::string out;
    UTL_gui_make_help_link(topic, title, &out);
    return out;
}

// esc prepares text for element content, attr prepares text for a quoted title attribute. Values
// from DNS and the configuration go through one of them before they are joined into markup.
std::string esc(const std::string& s) { return UTL_str_html_escape(s); }
std::string attr(const std::string& s) { return UTL_str_make_gui_safe_w(s); }

// Counts UTF-8 characters, not bytes: continuation bytes have the bit pattern 10xxxxxx and are
// skipped. A letter stored as the bytes C3 A9 counts once, because A9 & C0 is 80.
std::size_t code_points(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

// The reverse name of the public address through the DNS layer, else the
// host identity's name.
std::string public_reverse_name(const std::string& address)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    // The extra %c catches trailing text. Exactly four numbers give the result 4, while anything
    // after the fourth number makes it 5 and the address is refused. The range tests then exclude
    // numbers above 255.
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
        c < 256 && d < 256) {
        DnsRecordList records;
        // A reverse name lists the octets backwards, so a, b, c, d become d.c.b.a.in-addr.arpa.
        // Record type 12 is PTR, and the first such record with data is used.
        const std::string name = std::to_string(d) + "." + std::to_string(c) + "." + std::to_string(b) + "." +
                                 std::to_string(a) + ".in-addr.arpa";
        if (UTL_dns_query(name, 12, records) == 0)
            for (const auto& r : records)
                if (r.type == 12 && !r.data.empty()) {
                    std::string n = r.data;
                    // DNS may write a full name with a closing dot. It is removed because the
                    // verdict compares the name with the MX text as a whole, where one extra dot
                    // would make them differ.
                    if (!n.empty() && n.back() == '.') n.pop_back();
                    return n;
                }
    }
    // Reached when the address is not dotted IPv4, the query fails or no usable PTR record came
    // back.
    return s_host_name.get();
}

void check_mx(CQorMsrvDlgb& dlg, const std::string& domain)
{
    if (domain.empty()) {
        dlg.SetHtmlLocked("IDH_MX_AVAIL", warn(kMissingDomain));
        return;
    }
    // check_ptr writes a pointer to the settings page into this element while no primary domain is
    // set. Once there is a domain, the pointer has to go.
    dlg.SetHtmlLocked("IDH_MISSING_PRIMARY_DOMAIN_SOLUTION", "");
    std::string hosts;
    if (UTL_dns_get_mx_records(domain, hosts) >= 1) {
        dlg.SetHtmlLocked("IDH_MX_AVAIL_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_MX_AVAIL", esc(hosts));
        // Kept for check_ptr and check_certificate, which accept the MX host as an alternative to
        // the primary domain. The raw text is stored here, and only the page gets the escaped
        // form.
        s_summary_mx_host.set(hosts);
    } else {
        dlg.SetHtmlLocked("IDH_MX_AVAIL_SOLUTION", help(2, kMxTitle));
        dlg.SetHtmlLocked("IDH_MX_AVAIL", "Primary Domain: " + esc(domain) + "&#039;s MX has not been set");
    }
}

// Combines two results: own for the server's public address and relay for the outgoing relay, if
// one is used. The texts treat own as 1 for a pass, -1 for no record and other values as a
// refusal. The relay can lower a passing result, but it cannot turn a failing one into a pass.
void check_spf(CQorMsrvDlgb& dlg, const std::string& domain, const std::string& address)
{
    if (domain.empty()) {
        dlg.SetHtmlLocked("IDH_SPF_AVAIL", warn(kMissingDomain));
        return;
    }
    if (address.empty()) {
        // Without the public address nothing says whether the record admits us.
        dlg.SetHtmlLocked("IDH_SPF_AVAIL_SOLUTION", help(3, kSpfTitle));
        dlg.SetHtmlLocked("IDH_SPF_AVAIL", warn(kPublicAddressUnknown));
        return;
    }
    std::string record;
    int counter = 0;
    int own = UTL_spf_check_host(domain, address, &record, counter);
    // The value 1 means that the relay gives no cause for complaint. It stays when no relay is
    // configured or its name has no address, so a refused own address then reaches the branch that
    // reports a violation.
    int relay = 1;
    const std::string relay_on = APP_config_value("SMTP_EXTRELAY_ENABLED");
    const std::string relay_host = UTL_str_trim_w(APP_config_value("SMTP_EXTRELAY_HOST"));
    if ((relay_on == "YES" || relay_on == "ALWAYS") && !relay_host.empty()) {
        StringArray addresses;
        if (UTL_dns_get_a_records(relay_host, addresses) && !addresses.empty()) {
            // The counter starts from zero again so that the relay's check does not inherit what
            // the first check left in it.
            counter = 0;
            // Only the relay's first address is tested. The record text is not requested again,
            // since the first call already supplied it for the page.
            relay = UTL_spf_check_host(domain, addresses.front(), nullptr, counter);
            const std::string relay_form = "v=spf1 a:" + relay_host + " a mx ~all";
            // The server itself is admitted but its relay is not. Setting own to 0 while relay is
            // 0 leads past the pass branch to the last one, which recommends the form naming the
            // relay.
            if (own == 1 && relay == 0) {
                set_spf_proposal(relay_form);
                own = 0;
            } else if (own == 0 || own == -1) {
                // The own address is refused or no record exists. The verdict stays as it is, but
                // the proposal shown for a missing record now includes the relay host.
                set_spf_proposal(relay_form);
            }
        }
    }
    // Read only after the relay step, which may just have replaced the proposal.
    const std::string proposal = spf_proposal();
    if (own == -1) {
        // A long name would stretch the sentence, so from 25 characters on a general term stands
        // in for it. A name of 24 characters is still shown.
        const std::string shown = code_points(domain) >= 25 ? std::string("Primary Domain") : esc(domain);
        dlg.SetHtmlLocked("IDH_SPF_AVAIL_SOLUTION", help(3, kSpfTitle));
        dlg.SetHtmlLocked("IDH_SPF_AVAIL", "no SPF found in DNS settings of " + shown + ", you may set up like this \"" +
                                               esc(proposal) + "\"");
    } else if (own == 1) {
        dlg.SetHtmlLocked("IDH_SPF_AVAIL_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_SPF_AVAIL", "passed, " + esc(domain) + "&#039;s SPF \"" + esc(record) + "\"");
    } else if (relay != 0) {
        dlg.SetHtmlLocked("IDH_SPF_AVAIL_SOLUTION", help(3, kSpfTitle));
        dlg.SetHtmlLocked("IDH_SPF_AVAIL", warn("<span class=lface title='" + attr(domain) +
                                                "'>primary domain</span>&#039;s SPF is \"" + esc(record) +
                                                "\", but <span class=lface title='" + attr(address) +
                                                "'>your IP address</span> violates the rule"));
    } else {
        dlg.SetHtmlLocked("IDH_SPF_AVAIL_SOLUTION", help(3, kSpfTitle));
        dlg.SetHtmlLocked("IDH_SPF_AVAIL", warn("recommended SPF value to " + esc(proposal)));
    }
}

// Checks the SRV record of each service that is switched on and collects problems in two lists.
// Missing records are reported first, and wrong hosts or ports appear only when nothing is
// missing. With every service switched off both lists stay empty and the result reads as passed.
void check_srv(CQorMsrvDlgb& dlg, const std::string& domain)
{
    if (domain.empty()) {
        dlg.SetHtmlLocked("IDH_SRV_AVAIL", warn(kMissingDomain));
        return;
    }
    struct Srv {
        const char* sw;
        const char* name;
        const char* port;
        const char* port2;
        const char* tag;
        const char* word;
    };
    // Each row joins a service's switch, its query prefix and the settings for its port. The
    // prefix ends in a dot so that the domain can be appended directly. The tag names the service
    // in the list of wrong entries, the word in the list of missing ones.
    static const Srv table[] = {
        {"POP3_ENABLED", "_pop3._tcp.", "POP3_PORT", nullptr, "_pop3", "POP3"},
        {"POP3_SSL_ENABLED", "_pop3s._tcp.", "POP3_SSLPORT", nullptr, "_pop3s", "POP3SSL"},
        {"IMAP_ENABLED", "_imap._tcp.", "IMAP_PORT", nullptr, "_imap", "IMAP"},
        {"IMAP_SSL_ENABLED", "_imaps._tcp.", "IMAP_SSLPORT", nullptr, "_imaps", "IMAPSSL"},
        {"SMTP_ENABLED", "_submission._tcp.", "SMTP_PORT", "SMTP_SSLPORT", "_submission", "SUBMISSION(SMTP)"},
    };
    std::string missing, wrong;
    for (const Srv& s : table) {
        // The switch has to read exactly YES; services with another value are not looked up.
        if (APP_config_value(s.sw) != "YES") continue;
        std::string text;
        if (!UTL_dns_get_srv_record(std::string(s.name) + domain, text)) {
            missing += " " + std::string(s.word);
            continue;
        }
        // The look-up gives host and port as one text, so "mail.example.com.:110" yields the
        // target "mail.example.com" and the port "110". Without a colon the whole text is the
        // target and the port is empty.
        const auto colon = text.find(':');
        std::string target = UTL_str_trim_w(text.substr(0, colon));
        std::string port = colon == std::string::npos ? std::string() : UTL_str_trim_w(text.substr(colon + 1));
        if (!target.empty() && target.back() == '.') target.pop_back();
        const std::string want = UTL_str_trim_w(APP_config_value(s.port));
        // Only the submission row has a second port, as clients may be sent to either the plain or
        // the SSL port. For the other rows the null pointer leaves the first port as the sole
        // match.
        const std::string want2 = s.port2 ? UTL_str_trim_w(APP_config_value(s.port2)) : std::string();
        // The host is judged before the port, and a service gets one entry at most: a foreign host
        // hides a wrong port until the host is corrected.
        if (!APP_is_local_host_name(target)) {
            wrong += " <span class=lface title='" + attr(target) +
                     " unable to map to either any of domain hosted here or any MX host'>" + s.tag + " host</span>";
        } else if (port != want && (s.port2 == nullptr || port != want2)) {
            wrong += " <span class=lface title='it is supposed to be " + attr(want) + ", but mistakenly configured to " +
                     attr(port) + "'>" + s.tag + " port</span>";
        }
    }
    // Each entry was added with a space in front, so " POP3 IMAP" becomes "POP3 IMAP" before it
    // opens the sentence.
    missing = UTL_str_trim_w(missing);
    wrong = UTL_str_trim_w(wrong);
    if (!missing.empty()) {
        dlg.SetHtmlLocked("IDH_SRV_AVAIL_SOLUTION", help(7, kSrvTitle));
        dlg.SetHtmlLocked("IDH_SRV_AVAIL", missing + "&#039;s SRV record is missing");
    } else if (!wrong.empty()) {
        dlg.SetHtmlLocked("IDH_SRV_AVAIL_SOLUTION", help(7, kSrvTitle));
        dlg.SetHtmlLocked("IDH_SRV_AVAIL", warn("the following is wrong: " + wrong));
    } else {
        dlg.SetHtmlLocked("IDH_SRV_AVAIL_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_SRV_AVAIL", "passed, SRV records correctly configured");
    }
}

void check_ptr(CQorMsrvDlgb& dlg, const std::string& domain, const std::string& address)
{
    if (domain.empty()) {
        dlg.SetHtmlLocked("IDH_MISSING_PRIMARY_DOMAIN_SOLUTION", std::string(", please go to ") + kSettingLink +
                                                                     " to configure");
        dlg.SetHtmlLocked("IDH_PTR_AVAIL", warn(kMissingDomain));
        return;
    }
    if (address.empty()) {
        dlg.SetHtmlLocked("IDH_PTR_AVAIL_SOLUTION", help(4, kPtrTitle));
        dlg.SetHtmlLocked("IDH_PTR_AVAIL", warn(kPublicAddressUnknown));
        return;
    }
    bool passed = false;
    // The verdict comes back ready for the page, so it is not escaped again below. The flag
    // decides whether the help link is shown.
    const std::string verdict =
        APP_health_ptr_verdict(public_reverse_name(address), domain, s_summary_mx_host.get(), passed);
    dlg.SetHtmlLocked("IDH_PTR_AVAIL_SOLUTION", passed ? std::string() : help(4, kPtrTitle));
    dlg.SetHtmlLocked("IDH_PTR_AVAIL", verdict);
}

// Makes no look-up of its own: it turns the stored flag and list name into text. A flag of 0 is
// shown as passed, other values as listed.
void check_blocklist(CQorMsrvDlgb& dlg, const std::string& address)
{
    if (address.empty()) {
        dlg.SetHtmlLocked("IDH_SPAMHAUS_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_SPAMHAUS", warn(kPublicAddressUnknown));
        return;
    }
    if (i_own_ip_blacklisted.load() == 0) {
        dlg.SetHtmlLocked("IDH_SPAMHAUS_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_SPAMHAUS", "passed, your IP address: " + esc(address) + " has no problem");
        return;
    }
    dlg.SetHtmlLocked("IDH_SPAMHAUS_SOLUTION",
                      help(5, std::string("go to ") + kBlocklistHome +
                                  " and fill out request to exclude your IP address from spamhaus database"));
    const std::string list = s_own_ip_blacklist_text.get();
    const std::string lookup = kBlocklistLookup;
    // Stays empty for a list name that none of the comparisons knows. The page then still names
    // the list, with an empty explanation in the title.
    std::string why;
    if (ascii_lower(list) == "spamhaus-pbl")
        why = "meaning your mail server host IP address falls into a dynamic or non-MTA IP ranges which should not be "
              "delivering unauthenticated SMTP email to any Internet mail server except those provided for "
              "specifically by an ISP for that customer&#039;s use. Please send a request of applying for a static IP "
              "address to your ISP first and then file a delisting request at " + lookup;
    else if (ascii_lower(list) == "spamhaus-sbl")
        why = "meaning your mail server host IP address is being used by spammers for large spam distribution. please "
              "file a delisting request at " + lookup;
    else if (ascii_lower(list) == "spamhaus-css")
        why = "meaning your mail server host IP address is being used by CSS spammers for spam distribution. please "
              "file a delisting request at " + lookup;
    else if (ascii_lower(list) == "spamhaus-xbl")
        why = "meaning your mail server host is infected by 3rd party exploits including open proxies, worm, virus or "
              "trojan-horse in a way hackers use your IP address for spam mail distribution. please deal with "
              "antivirus and antispam locally and file a delisting request at " + lookup;
    dlg.SetHtmlLocked("IDH_SPAMHAUS", warn("failed, your IP address: " + esc(address) +
                                           " is listed in <span class=lface title='" + attr(why) + "'>" + esc(list) +
                                           "</span>"));
}

void check_dkim(CQorMsrvDlgb& dlg, const std::string& domain)
{
    if (domain.empty()) {
        dlg.SetHtmlLocked("IDH_DKIM", warn(kMissingDomain));
        return;
    }
    const std::string selector = s_dkim_selector.get();
    std::string published, stored;
    const int found = UTL_dns_get_dkim_record(selector, domain, published);
    UTL_fs_read_text_file_uncached(APP_get_cert_path(domain, kCertBase) + "._domainkey", stored);
    // An empty stored text means that the key file is absent, unreadable or blank. Testing it
    // separately keeps two empty texts from counting as a match.
    if (found == 1 && !stored.empty() && casefold_equal(published, stored)) {
        dlg.SetHtmlLocked("IDH_DKIM_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_DKIM", "started");
        return;
    }
    CertificatePage::BuildDkimRecordText(domain);
    dlg.SetHtmlLocked("IDH_DKIM_SOLUTION", help(8, ""));
    dlg.SetHtmlLocked("IDH_DKIM", warn("TXT " + esc(selector) + "._domainkey." + esc(domain)));
}

// Builds a certificate when the domain has none, then loads the file and compares its names with
// the domain and the MX host. An existing file is not rebuilt here, even when it cannot be read or
// does not match.
void check_certificate(CQorMsrvDlgb& dlg, const std::string& domain)
{
    if (domain.empty()) {
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO", warn(kMissingDomain));
        return;
    }
    const std::string crt = APP_get_cert_path(domain, kCertCrt);
    if (!UTL_fs_file_exists(crt)) {
        std::string message;
        if (UTL_ssl_make_certificate(&message, "", domain, "US", "CALIFORNIA", "SAN FRANCISCO", "", "",
                                     s_conf_smtp_postmaster.get(), 0) == 1) {
            UTL_gui_send_server_activity(4,
                                         "SSL certificate successfully built for: " + domain +
                                             ". However, we suggest you to rebuild according to the actual information.",
                                         1);
            // The shared TLS paths move to the new files only after a successful build, so a
            // failed attempt leaves the paths in use as they were.
            s_tls_crt_file.set(APP_get_cert_path(domain, kCertCrt));
            s_tls_key_file.set(APP_get_cert_path(domain, kCertKey));
            s_tls_chn_file.set(APP_get_cert_path(domain, kCertChn));
            s_tls_pwd_file.set(APP_get_cert_path(domain, kCertPwd));
        } else {
            UTL_gui_send_server_activity(
                1, "attempted to build SSL certificate for: " + domain + ", but failed. it may be caused by: " + message,
                1);
        }
    }
    // Opened whether the file existed before or was just built. After a failed build there is
    // nothing to open, and the page asks for a new certificate. The smart pointers free the
    // OpenSSL objects on each return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(APP_get_cert_path(domain, kCertCrt).c_str(), "r"),
                                                  &BIO_free);
    if (!bio) {
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO",
                          warn("unable to open certificate file, please go to \"<span class=aface "
                               "onClick=\"javascript:APP_switchTab('page_id_02');\">Setting\\SSL(TLS) Certificate and "
                               "Private Key Setting</span>\" to build a new certificate"));
        return;
    }
    // Reads the first certificate in the file. Null means that no PEM certificate could be parsed,
    // which is reported apart from a file that cannot be opened.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) {
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO", warn("wrong certificate file, it might not be in X.509 PEM format"));
        dlg.QueueJS("UTL_set_error_color", {"IDH_TLS_SERVER_CERTIFICATE"});
        return;
    }
    const std::string mx = s_summary_mx_host.get();
    std::string cn;
    // A match with either the primary domain or the stored MX host is enough. The name found in
    // the certificate is returned in cn for the page.
    if (UTL_tls_match_peer_name(cert.get(), &cn, domain, mx, "") == 1) {
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO_SOLUTION", "");
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO", "passed, certificate loaded, CN value " + esc(cn) + " verified");
    } else {
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO_SOLUTION", help(6, kCertTitle));
        dlg.SetHtmlLocked("IDH_SSL_CERT_INFO", warn("certificate loaded, but CN value differs from Primary Domain " +
                                                    esc(domain) + " or MX " + esc(mx)));
    }
}

void check_free_space(CQorMsrvDlgb& dlg)
{
    struct statvfs st {};
    // When the volume cannot be queried the element keeps its previous text.
    if (::statvfs(APP_folder("ROOT").c_str(), &st) != 0) return;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. With 2621440 blocks
    // of 4096 bytes the product is 10737418240 bytes, or 10.0 after the division. The factors
    // become double first, so the product cannot overflow an integer type.
    const float gib = static_cast<float>(static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) /
                                         (1024.0 * 1024.0 * 1024.0));
    dlg.SetHtmlLocked("IDH_DATAPATH_FREESPACE", APP_health_free_space_text(gib));
}

}  // namespace

std::string APP_health_free_space_text(float gib)
{
    char text[64];
    std::snprintf(text, sizeof text, " (%.1f GB free)", static_cast<double>(gib));
    // The limit applies to the unrounded value: 3.96 is printed as 4.0 and still appears in red,
    // while exactly 4.0 does not.
    if (gib < 4.0f) return std::string("<span class=rface>") + text + "</span>";
    return text;
}

std::string APP_health_ptr_verdict(const std::string& host_name, const std::string& domain, const std::string& mx,
                                   bool& passed)
{
    const std::string host = ascii_lower(host_name);
    const std::string dom = ascii_lower(domain);
    // Containment counts in both directions, so host "mail.example.com" fits domain "example.com"
    // and the reverse fits too. An empty host must be excluded because a search for an empty text
    // always succeeds. An empty domain would match for the same reason, and check_ptr returns
    // before calling with one. The MX text must equal the host as a whole.
    passed = (!host.empty() && (contains(host, dom) || contains(dom, host))) ||
             (!mx.empty() && ascii_lower(mx) == host);
    if (passed) return "passed";
    std::string text = esc(host) + " differs from Primary Domain or MX";
    // Names typical of dial-in lines are looked for only after the comparison failed; a host that
    // fits the domain passes even with "dynamic" in its name. A hit adds the reason and the
    // warning style.
    if (contains(host, "dynamic") || contains(host, "dialup") || contains(host, "dial-up") || contains(host, "pppoe"))
        return warn(text + ", using dynamic IP address");
    return text;
}

void APP_update_summary_page_partial(CQorMsrvDlgb& dlg)
{
    UTL_log_tracef("<TRACE> %s()", "CQorMsrvDlgb::UpdateSummaryPagePartial");
    // Trimmed, so a setting made of spaces alone counts as no domain in each check.
    const std::string domain = UTL_str_trim_w(APP_config_value("SMTP_PRIMARY_DOMAIN"));
    const std::string address = s_server_name.get();
    check_mx(dlg, domain);
    check_spf(dlg, domain, address);
    check_srv(dlg, domain);
    check_ptr(dlg, domain, address);
    check_blocklist(dlg, address);
    check_dkim(dlg, domain);
    dlg.SetHtmlLocked("IDH_IP_REPU", kReputationStandby);
    check_certificate(dlg, domain);
    check_free_space(dlg);
}

void APP_register_health_checks()
{
    APP_summary_register_checks(
        [](SummaryChecks& c) { c.update_summary_page_partial = [](CQorMsrvDlgb& d) { APP_update_summary_page_partial(d); }; });
    APP_console_register_services([](ConsoleServices& s) {
        // The handler is told which timer fired and ignores all but number 1. Each registration
        // appends a handler, so registering twice would run the pass twice per tick.
        s.timers.push_back([](CQorMsrvDlgb& dlg, unsigned timer) {
            if (timer == 1) APP_update_summary_page_partial(dlg);
        });
    });
}

}  // namespace qor::console
