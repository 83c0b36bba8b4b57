#pragma once
// The TLS section of the configuration tab: for one served domain at a time,
// the state of its files in the certificate store (private key, pass phrase,
// certificate, chain, request), the key test with the stored pass phrase,
// imports of a key, a certificate and a chain, removal of the chain, the
// pass-phrase edit, the certificate and key dialog, and the domain's DKIM
// record text.
//
// Every name a click brings from the page (the selected domain) is checked
// here again: only a served domain or a valid DNS name reaches the store.
// Console loop thread only.
#include "console/QorMsrvDlgb.h"

#include <cstddef>
#include <string>

namespace qor::console {

// The largest file an import takes (keys, certificates and chains are a few
// kilobytes).
inline constexpr std::size_t kCertImportMaxBytes = 256 * 1024;

// The text the summary shows for the primary domain when its key does not
// open with the stored pass phrase.
inline constexpr const char* kKeyPassWrong = ", unable to open private key, password might be incorrect";

class CertificatePage {
public:
    // Refreshes the section for `domain` (empty: only pushes the members into
    // the page inputs).
    static void UpdateTlsPage(CQorMsrvDlgb& dlg, const std::string& domain);
    // The key test's pass-phrase callback: user data is the pass phrase of the
    // domain being tested (never one left over from another domain).
    static int KeyPasswordCallback(char* buffer, int size, int rwflag, void* userdata);
    // Writes the domain's "<base>.pub" and "<base>._domainkey" again from its
    // key, with the routine the service uses at start.
    static void BuildDkimRecordText(const std::string& domain);
    // Stores `pass` as the domain's pass phrase: only its ".pwd" file is
    // written (enciphered, 0600). False with `error` set when refused.
    static bool StoreKeyPassphrase(const std::string& domain, const std::string& pass, std::string& error);

    static void OnCreateCertificate(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnShowCsr(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnShowDkim(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnCertDomainChange(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnKeyPassphraseChange(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnPickPrivateKey(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnPickCertificate(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnPickChain(CQorMsrvDlgb& dlg, const PageClick& click);
    static void OnClearChain(CQorMsrvDlgb& dlg, const PageClick& click);

    // The domain the section shows and its stored pass phrase.
    static std::string m_strCertDomain;
    static std::string m_strKeyPassphrase;
};

// True when `name` may name files in the certificate store: a served domain
// (cmap_domains) or a valid DNS name (A-labels or an IDN, labels of letters,
// digits and inner hyphens, at most 63 bytes each and 253 in all; a leading
// "*." allowed).
bool APP_cert_target_allowed(const std::string& name);

// The comma-separated domain list of the selector: the summary's served-domain
// list, or the primary domain and the sub-domains before the summary has run.
std::string APP_cert_domain_list();

// Registers the section's fills and event-table entries.
void APP_register_certificate_page();

}  // namespace qor::console
