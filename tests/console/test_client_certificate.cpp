// The certificate mail, the contact-list mail and their storing in the
// account's INBOX.
#include "delivery/test_localdelivery_root.h"

#include "console/ClientCertificate.h"
#include "core/StatusWriter.h"
#include "message/Charset.h"

#include <gtest/gtest.h>

#include <regex>

using namespace qor::console;

namespace {

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(CertificateMail, LayoutBase64AndAuthDetail)
{
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i);
    std::string b64;
    ASSERT_TRUE(APP_cert_base64_lines(bytes, &b64));
    EXPECT_EQ(b64.substr(0, 76).find("\r\n"), std::string::npos);
    EXPECT_EQ(b64.substr(76, 2), "\r\n");
    EXPECT_EQ(UTL_email_base64_decode(b64), bytes);
    EXPECT_FALSE(APP_cert_base64_lines("", &b64));
    EXPECT_FALSE(APP_cert_base64_lines(std::string(49200, 'x'), &b64));  // 65,600+ characters

    s_conf_smtp_postmaster.set("postmaster@example.test");
    AccountRecord f{{"FULLNAME", "Bob <B>"}, {"CERTIFICATESERIALNO", "0A1B"}, {"AUTHENTICATEWITH", "CERTIFICATE"}};
    const std::string m = APP_cert_mail_text(f, "bob@example.test", "202601010000000000.msg", "", "QUJD");
    EXPECT_EQ(m.rfind("From: \"QOR CA for client certificates\" <postmaster@example.test>\r\n"
                      "To: <bob@example.test>\r\nMessage-ID: <202601010000000000.msg>\r\n"
                      "Subject: QOR TLS Certificate to be installed within your email client software\r\n"
                      "Content-Type: multipart/mixed;\r\n boundary=\"------------060706030906070605010805\"\r\n\r\n"
                      "This is a multi-part message in MIME format.\r\n--------------060706030906070605010805\r\n",
                      0),
              0u);
    EXPECT_NE(m.find("To Bob <B> or whom it may concern:\r\n\r\n"), std::string::npos);
    EXPECT_NE(m.find("To Bob &lt;B&gt; or whom it may concern:"), std::string::npos);  // the HTML part escapes
    EXPECT_NE(m.find("serial number of '0A1B'."), std::string::npos);
    EXPECT_NE(m.find("as: CERTIFICATE, TLS certificate: User can present correct certificate to log on."),
              std::string::npos);
    EXPECT_NE(m.find("\r\n        POP3: STLS through TCP port 110, SSL through TCP port 995\r\n\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\n--------------040100080104060604090008--\r\n\r\n--------------060706030906070605010805\r\n"
                     "Content-Type: application/octet-stream;\r\n name=\"info.p12\"\r\n"
                     "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
                     " filename=\"info.p12\"\r\n\r\nQUJD\r\n--------------060706030906070605010805--"),
              std::string::npos);
    EXPECT_EQ(m.substr(m.size() - 2), "--");
    EXPECT_EQ(count_of(m, "--------------040100080104060604090008\r\n"), 2);
    EXPECT_EQ(APP_cert_auth_detail("NOLOGIN"), "");
}

struct ContactList : ::testing::Test {
    DeliveryTestRoot t;
    std::vector<std::pair<std::string, std::string>> listed;
    void add(const std::string& user, const std::string& host,
             const std::vector<std::pair<std::string, std::string>>& extra)
    {
        t.add_account(user, extra, host);
        listed.push_back({user + "@" + host, t.home(user, host) + "/info.ini"});
    }
};

TEST_F(ContactList, CardsHotlistAndLdif)
{
    s_conf_smtp_postmaster.set("postmaster@example.test");
    add("ann", "example.test",
        {{"INCLUDE_IN_ADDRESSBOOK_ENABLED", "1"}, {"DOMAIN", "example.test"}, {"FULLNAME", "Ann Lee"},
         {"TITLE", "Boss"}, {"DEPARTMENT", "Sales"}, {"TELNO", "123"}, {"CELLPHONE", "456"}});
    add("jürgen", "example.test", {{"INCLUDE_IN_ADDRESSBOOK_ENABLED", "1"}, {"DOMAIN", "example.test"}});
    add("hidden", "example.test", {{"INCLUDE_IN_ADDRESSBOOK_ENABLED", "0"}, {"DOMAIN", "example.test"}});

    AccountRecord me{{"FULLNAME", "Me"}, {"DOMAIN", ""}};
    int n = 0;
    const std::string m = APP_contact_list_mail_text(me, "me@example.test", "x.msg", "", listed, &n);
    EXPECT_EQ(n, 2);
    EXPECT_NE(m.find("Content-Type: multipart/mixed; boundary=----------wLfDGwGpdQlEGDvo3YtjXN\r\nMIME-Version: 1.0\r\n"),
              std::string::npos);
    EXPECT_NE(m.find("\r\nBR.\r\n------------wLfDGwGpdQlEGDvo3YtjXN\r\n"
                     "Content-Disposition: attachment; filename*=UTF-8''ann%20-%20Ann%20Lee.vcf\r\n"),
              std::string::npos);
    EXPECT_EQ(count_of(m, "\r\nORG:example.test;Sales\r\n"), 2);  // a card with a title carries them twice
    EXPECT_NE(m.find("TITLE:Boss\r\nTITLE;CHARSET=utf-8:Boss\r\n"), std::string::npos);
    EXPECT_NE(m.find("EMAIL;PREF;INTERNET:xn--jrgen-kva@example.test\r\n"), std::string::npos);
    EXPECT_NE(m.find("sAMAccountName:jürgen\r\n"), std::string::npos);
    EXPECT_NE(m.find("\tDESCRIPTION=domain: example.test, department: Sales, mobile: 456\r\n"), std::string::npos);
    EXPECT_NE(m.find("dn:CN=ann,CN=Sales,DC=example,DC=test\r\n"), std::string::npos);
    EXPECT_EQ(m.find("hidden"), std::string::npos);
    EXPECT_EQ(m.substr(m.size() - 45), "mobile:\r\n------------wLfDGwGpdQlEGDvo3YtjXN--");

    // An account of another domain receives only its own domain's contacts.
    AccountRecord other{{"FULLNAME", "O"}, {"DOMAIN", "other.test"}};
    const std::string none = APP_contact_list_mail_text(other, "o@other.test", "x.msg", "", listed, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(none.find("OperaAddressBook.adr\r\n"), std::string::npos);
    EXPECT_EQ(none.substr(none.size() - 45), "\r\n\r\nBR.\r\n------------wLfDGwGpdQlEGDvo3YtjXN--");
}

TEST_F(ContactList, StoredCopiesFollowTheRunningListeners)
{
    t.add_account("bob");
    i_running_pop3 = 0;
    i_running_pop3s = 0;
    i_running_imap = 0;
    i_running_imaps = 0;
    EXPECT_EQ(APP_store_account_mail("bob", "example.test", "Subject: a\r\n\r\nb"), -1);  // nothing written
    EXPECT_EQ(APP_store_account_mail("nobody", "example.test", "x"), 0);
    i_running_imaps = 1;
    EXPECT_EQ(APP_store_account_mail("bob", "example.test", "Subject: a\r\n\r\nb"), 1);
    EXPECT_EQ(DeliveryTestRoot::names_in(t.home("bob") + "/FOLDERS/INBOX").size(), 1u);
    EXPECT_EQ(DeliveryTestRoot::names_in(t.home("bob") + "/POP3/INBOX").size(), 0u);
    i_running_pop3 = 1;
    EXPECT_EQ(APP_store_account_mail("bob", "example.test", "Subject: a\r\n\r\nb"), 1);
    EXPECT_EQ(DeliveryTestRoot::names_in(t.home("bob") + "/POP3/INBOX").size(), 1u);
    i_running_pop3 = 0;
    i_running_imaps = 0;
}

}  // namespace
