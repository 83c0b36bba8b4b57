// The login check: name splitting, the order of its refusals on a fixture
// data root, mechanisms (APOP, CRAM-MD5), capture mode, remote wipe, the
// directory account without a directory, and what a login writes.
#include "config/AccountIndex.h"
#include "config/AccountRecord.h"
#include "config/PasswordCipher.h"
#include "config/test_accountlookup_root.h"
#include "delivery/LoginBans.h"
#include "platform/CaseFold.h"
#include "server/AppCmdProcessor.h"
#include "server/Authentication.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <filesystem>

namespace {

// Stands in for the server that would own the sessions; these tests run AppCmdProcessor directly
// and have nothing to retire.
struct NoListener : SessionListener {
    int RetireSession(AppCmdProcessor*) override { return 1; }
};

// Writes accounts with chosen keys to disk, indexes them, and lets tests log in through session()
// and login(). Settings, folder map and failure counts are global to the process, so they are set
// up anew for each test.
class AuthTest : public ::testing::Test {
protected:
    AccountsTestRoot root;
    // Sessions get its address, so it has to outlive them; as a fixture member it outlasts the
    // locals of a test body.
    NoListener listener;

    void SetUp() override
    {
        ASSERT_TRUE(APP_init_installation_secrets(root.root + "/CONFIGS"));
        std::filesystem::create_directories(root.root + "/NULL");
        // The map is replaced as a whole, so the new entry goes into a copy of the current one and
        // the existing folders are kept. The NULL folder is what a remote wipe session gets
        // mounted instead of the mailbox.
        auto folders = *cmap_folders.snapshot();
        folders["NULL"] = root.root + "/NULL";
        cmap_folders.replace(folders);
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "example.org"}});
        APP_build_domain_table();
        // With this value a login under an unknown name is refused, as RefusalsInOrder expects for
        // "nobody". The capture test sets 104 instead, which makes such a login create the
        // account.
        i_conf_account_capture = 591;
        i_conf_pop3_before_smtp = 0;
        i_conf_security_lpc_attempts = 20;
        i_conf_security_lpc_duration = 180000;
        APP_reset_failed_logins();
        APP_register_login_bans();

        add("alice", "secret");
        add("expired", "secret", {{"EXPDATE", "2000-01-01"}});
        add("nologin", "secret", {{"AUTHENTICATEWITH", "NOLOGIN"}});
        add("nopop", "secret", {{"POP3ENABLED", "0"}});
        add("disabled", "secret", {{"ACCOUNTENABLED", "0"}});
        // Fails two checks at once, to show that expiry is reported before the POP3 switch.
        add("both", "secret", {{"EXPDATE", "2000-01-01"}, {"POP3ENABLED", "0"}});
        // Holds a password that would match, to show that a directory account is not checked
        // against its own record.
        add("ldapuser", "stored", {{"ACCOUNTFROMLDAP", "1"}, {"LDAP_DN", "uid=ldapuser,dc=example,dc=org"}});
        add("nopass", "");
        // Has both a current and a previous password: over IMAP the first opens the mailbox, the
        // second starts the wipe session.
        add("wiped", "current", {{"IMAP_REMOTE_WIPE_MODE", "1"}, {"PASSWORD_LAST", "old"}});
        // Its previous password is empty, so an empty login password would equal it if the two
        // were ever compared.
        add("wipenolast", "current", {{"IMAP_REMOTE_WIPE_MODE", "1"}, {"PASSWORD_LAST", ""}});
        // Lives under the host example.org rather than DEFAULT, so it is reached by the full
        // address.
        add("bob", "pw", {{"DOMAIN", "example.org"}}, "example.org");
        // Comes after the last add(), which only writes files; the index is built from what is on
        // disk by then.
        ASSERT_EQ(APP_rebuild_account_index(0), 1);
    }
    void TearDown() override
    {
        // Puts back what the capture test changed, so that later tests in the same process do not
        // create accounts by accident.
        i_conf_account_capture = 591;
        APP_reset_failed_logins();
        APP_register_login_bans();
    }

    std::string home(const std::string& user, const std::string& host = "DEFAULT")
    {
        return root.root + "/HOSTS/" + host + "/USERS/" + user;
    }

    // Writes one account to disk without indexing it. The given keys are applied last and override
    // both the defaults and the password argument.
    void add(const std::string& user, const std::string& password, const std::map<std::string, std::string>& keys = {},
             const std::string& host = "DEFAULT")
    {
        // Both trees are needed: a POP3 login mounts home/POP3, an IMAP login home/FOLDERS.
        for (const char* sub : {"/FOLDERS/INBOX", "/POP3/INBOX"}) std::filesystem::create_directories(home(user, host) + sub);
        AccountRecord r;
        APP_init_account_defaults(&r, user);
        r["PASSWORD"] = password;
        for (const auto& [k, v] : keys) r[k] = v;
        // A failed ASSERT leaves only add(); SetUp carries on with the next account, though the
        // test is marked as failed.
        ASSERT_TRUE(APP_write_user_ini(home(user, host) + "/info.ini", &r, user));
    }

    // A new connection from a fixed address, the one whose failures are read with
    // APP_failed_login_count.
    std::shared_ptr<AppCmdProcessor> session(int protocol = kProtocolPop3)
    {
        auto s = std::make_shared<AppCmdProcessor>(protocol, &listener);
        s->s_client_ip = "10.1.2.3";
        return s;
    }

    // One login with name and password; returns the result.
    int login(AppCmdProcessor& s, const std::string& name, const std::string& password)
    {
        // The name has to be set before the split, which takes it apart into s_user_name and
        // s_host. Challenge, command and mechanism are set by the caller beforehand; for APOP and
        // CRAM-MD5 the password argument carries the digest.
        s.s_user_name = name;
        s.SplitUserDomain();
        s.s_password = password;
        return s.AuthUserPass();
    }
};

// The first @ divides the name, so "a@b@c" gives "a" and "b@c", and blanks around both parts go.
// If either side of the @ is empty, the name stays whole and the host is DEFAULT.
TEST(SplitUserDomain, Cases)
{
    NoListener listener;
    struct Case {
        const char* in;
        const char* user;
        const char* host;
    } cases[] = {
        {"bob@example.org", "bob", "example.org"},
        {"bob", "bob", "DEFAULT"},
        {" bob @ example.org ", "bob", "example.org"},
        {"a@b@c", "a", "b@c"},
        {"bob@", "bob@", "DEFAULT"},
        {"@example.org", "@example.org", "DEFAULT"},
        {"", "", "DEFAULT"},
    };
    for (const auto& c : cases) {
        AppCmdProcessor s(kProtocolPop3, &listener);
        s.s_user_name = c.in;
        // A leftover host, to show that a name without a domain resets it to DEFAULT instead of
        // keeping the old one.
        s.s_host = "stale";
        // The result is 1 even for an empty name, so it does not say that the name is valid;
        // AuthUserPass refuses that one later.
        EXPECT_EQ(s.SplitUserDomain(), 1);
        EXPECT_EQ(s.s_user_name, c.user) << c.in;
        EXPECT_EQ(s.s_host, c.host) << c.in;
    }
}

TEST_F(AuthTest, PlainPasswordLoginMountsThePop3FoldersAndRecordsLastSeen)
{
    auto s = session();
    ASSERT_EQ(login(*s, "alice", "secret"), 1);
    EXPECT_EQ(s->i_logged_in.load(), 1);
    EXPECT_EQ(s->s_auth_reason, "");
    EXPECT_EQ(s->MountMap["/"], home("alice") + "/POP3");
    EXPECT_EQ(s->s_current_path, "/INBOX");
    // The session holds the password in the clear, while the file checked below must not contain
    // it.
    EXPECT_EQ(s->cmap_account["PASSWORD"], "secret");

    const std::string file = AccountsTestRoot::read(home("alice") + "/info.ini");
    EXPECT_NE(file.find("POP3_LAST_ACCESSED_FROM=10.1.2.3\r\n"), std::string::npos);
    EXPECT_NE(file.find("POP3_LAST_SEEN_ON="), std::string::npos);
    EXPECT_EQ(file.find("secret"), std::string::npos);  // stored enciphered only
    EXPECT_EQ(APP_failed_login_count("10.1.2.3"), 0);

    // The same account by its full address.
    auto s2 = session();
    EXPECT_EQ(login(*s2, "bob@example.org", "pw"), 1);
}

// Each refusal with its reason and whether it counts toward the ban, in the
// order the checks run (an earlier check hides a later one).
TEST_F(AuthTest, RefusalsInOrder)
{
    // An empty reason with counted set is the plain credential failure. An unknown name and a
    // wrong password both end that way, so the reason does not tell them apart.
    struct Case {
        const char* name;
        const char* password;
        const char* reason;
        bool counted;
    } cases[] = {
        {"alice", "wrong", "", true},
        {"nobody", "secret", "", true},
        {"nobody@unknown.example", "secret", "", true},
        {"", "secret", "username contains invalid character(s)", false},
        {"a/b", "secret", "username contains invalid character(s)", false},
        {"expired", "secret", "account expired", false},
        {"expired", "wrong", "account expired", false},
        {"both", "wrong", "account expired", false},
        {"nologin", "wrong", "account is not allowed to login", false},
        {"nopop", "secret", "POP3 service not available for this account", false},
        {"disabled", "secret", "POP3 service not available for this account", false},
        // Credentials are checked before the service switches.
        {"nopop", "wrong", "", true},
        // An empty password never logs in, not even to an account without one.
        {"nopass", "", "", true},
        {"alice", "", "", true},
        // No directory is configured: directory accounts cannot log in, even
        // with the password their record holds, and the failure is not the
        // user's, so it counts towards no ban.
        {"ldapuser", "stored", "", false},
        {"ldapuser", "", "", true},
    };
    for (const auto& c : cases) {
        // Without a reset per case the count would add up over the table, and the expected 0 or 1
        // would hold only at the start.
        APP_reset_failed_logins();
        APP_register_login_bans();
        auto s = session();
        EXPECT_EQ(login(*s, c.name, c.password), 0) << c.name;
        EXPECT_EQ(s->s_auth_reason, c.reason) << c.name << "/" << c.password;
        EXPECT_EQ(s->i_logged_in.load(), 0);
        // The record must be gone even where a check had to read it first, as for the expiry date.
        EXPECT_TRUE(s->cmap_account.empty());
        EXPECT_EQ(APP_failed_login_count("10.1.2.3"), c.counted ? 1 : 0) << c.name << "/" << c.password;
    }
}

TEST_F(AuthTest, OnePop3SessionPerMaildrop)
{
    auto first = session();
    ASSERT_EQ(login(*first, "alice", "secret"), 1);
    // Any other holder, in this process or another, finds the folder locked.
    const int fd = ::open((home("alice") + "/POP3").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, so this separate open of the directory conflicts
    // even within one process. LOCK_NB makes it fail at once instead of waiting.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto second = session();
    EXPECT_EQ(login(*second, "alice", "secret"), 0);
    EXPECT_EQ(second->s_auth_reason, "maildrop already locked");
    EXPECT_EQ(second->i_logged_in.load(), 0);
    EXPECT_EQ(APP_failed_login_count("10.1.2.3"), 0);  // not a failed login
    // IMAP does not take the lock; another account has its own.
    EXPECT_EQ(login(*session(kProtocolImap), "alice", "secret"), 1);
    EXPECT_EQ(login(*session(), "bob@example.org", "pw"), 1);

    // The lock goes with the first connection, and a connection that is over
    // takes none.
    first->ReleaseMaildrop(true);
    // Name and password are right and the lock is free, but the connection was released for good,
    // so it may not take the maildrop again.
    EXPECT_EQ(login(*first, "alice", "secret"), 0);
    EXPECT_EQ(login(*second, "alice", "secret"), 1);
    second->ReleaseMaildrop(true);
    // Succeeds now, which shows that the release gave up the lock in the kernel and not just a
    // mark in the session.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(AuthTest, AReasonDoesNotSurviveIntoTheNextAttempt)
{
    auto s = session();
    EXPECT_EQ(login(*s, "expired", "secret"), 0);
    EXPECT_EQ(s->s_auth_reason, "account expired");
    // A wrong password sets no reason of its own, so the empty string shows that the new attempt
    // cleared the old one.
    EXPECT_EQ(login(*s, "alice", "wrong"), 0);
    EXPECT_EQ(s->s_auth_reason, "");
    EXPECT_EQ(login(*s, "alice", "secret"), 1);
}

TEST_F(AuthTest, DirectoryPasswordIsNeverStored)
{
    const std::string before = AccountsTestRoot::read(home("ldapuser") + "/info.ini");
    auto s = session();
    EXPECT_EQ(login(*s, "ldapuser", "typed-by-client"), 0);
    // The whole file is compared, because a search for the typed password would miss it if it had
    // been stored enciphered.
    EXPECT_EQ(AccountsTestRoot::read(home("ldapuser") + "/info.ini"), before);
}

TEST_F(AuthTest, ApopDigestInEitherCase)
{
    auto s = session();
    s->s_command = "APOP";
    s->s_challenge = "<1896.697170952@dbc.mtview.ca.us>";
    // The APOP digest is the MD5 of the challenge followed directly by the password.
    std::string digest = qor::md5_hex(s->s_challenge + "secret");
    // Upper-case hex must be accepted too. The cast to unsigned char is needed because toupper is
    // undefined for negative values other than EOF.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(login(*s, "alice", digest), 1);

    auto wrong = session();
    wrong->s_command = "APOP";
    wrong->s_challenge = s->s_challenge;
    EXPECT_EQ(login(*wrong, "alice", qor::md5_hex(wrong->s_challenge + "nope")), 0);
    // A digest is never compared with the password itself.
    auto plain = session();
    plain->s_command = "APOP";
    plain->s_challenge = s->s_challenge;
    EXPECT_EQ(login(*plain, "alice", "secret"), 0);
}

// Computes the expected CRAM-MD5 answer directly with OpenSSL: the password is the key and the
// challenge is the data. The result is 16 bytes, written as 32 lower-case hex digits.
static std::string hmac_md5(const std::string& key, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n);
    static const char* hex = "0123456789abcdef";
    std::string s;
    // The high half of each byte comes first: 0xAF gives index 10 and then 15, so "af".
    for (size_t i = 0; i < n; ++i) s += {hex[out[i] >> 4], hex[out[i] & 15]};
    return s;
}

TEST_F(AuthTest, CramMd5)
{
    auto s = session(kProtocolSmtp);
    s->s_challenge = "<12345.67890@testbox>";
    s->s_auth_mechanism = "CRAM-MD5";
    EXPECT_EQ(login(*s, "alice", hmac_md5("secret", s->s_challenge)), 1);
    // Cleared by the login, so a later attempt on this session is not taken for CRAM-MD5 again.
    EXPECT_EQ(s->s_auth_mechanism, "");

    auto bad = session(kProtocolSmtp);
    bad->s_challenge = s->s_challenge;
    // The mechanism is recognised in any case: the reason below is the one for CRAM-MD5, not the
    // empty one of a wrong plain password.
    bad->s_auth_mechanism = "cram-md5";
    EXPECT_EQ(login(*bad, "alice", hmac_md5("wrong", bad->s_challenge)), 0);
    EXPECT_EQ(bad->s_auth_reason, "authentication via CRAM-MD5 failed");
    EXPECT_EQ(APP_failed_login_count("10.1.2.3"), 1);
}

TEST_F(AuthTest, SmtpLoginClearsTheSpamMarks)
{
    auto s = session(kProtocolSmtp);
    // Marks as they could stand before the login; all three must be gone once the sender has
    // authenticated.
    s->i_spam_code = 1;
    s->s_spam_tag = "[SPAM]";
    s->i_relay_by_address = 1;
    ASSERT_EQ(login(*s, "alice", "secret"), 1);
    EXPECT_EQ(s->i_spam_code, 0);
    EXPECT_EQ(s->s_spam_tag, "");
    EXPECT_EQ(s->i_relay_by_address, 0);
    // The last-access keys carry the protocol's name, so an SMTP login writes its own and not the
    // POP3 ones.
    EXPECT_NE(AccountsTestRoot::read(home("alice") + "/info.ini").find("SMTP_LAST_ACCESSED_FROM=10.1.2.3"),
              std::string::npos);
}

TEST_F(AuthTest, RemoteWipeNeedsThePreviousPasswordAndIsReadOnly)
{
    auto s = session(kProtocolImap);
    // The login itself succeeds, but the session sees the NULL folder, read-only, instead of the
    // user's mail.
    ASSERT_EQ(login(*s, "wiped", "old"), 1);
    EXPECT_EQ(s->i_wipe_mode, 1);
    EXPECT_EQ(s->i_read_only_view, 1);
    EXPECT_EQ(s->MountMap["/"], root.root + "/NULL");

    auto owner = session(kProtocolImap);
    // Stale bounds, set so that the reset by the login can be seen.
    owner->MessageIndex.lowest_uid = 3;
    owner->MessageIndex.highest_uid = 7;
    ASSERT_EQ(login(*owner, "wiped", "current"), 1);
    EXPECT_EQ(owner->i_wipe_mode, 0);
    EXPECT_EQ(owner->MountMap["/"], home("wiped") + "/FOLDERS");
    // An IMAP login starts with the UID bounds of an empty message index.
    EXPECT_EQ(owner->MessageIndex.lowest_uid, 1u);
    EXPECT_EQ(owner->MessageIndex.highest_uid, 0u);

    // POP3 knows no wipe: the previous password is a wrong one.
    auto pop = session(kProtocolPop3);
    EXPECT_EQ(login(*pop, "wiped", "old"), 0);
    // Without a previous password nothing wipes (an empty password is refused).
    auto none = session(kProtocolImap);
    EXPECT_EQ(login(*none, "wipenolast", ""), 0);
    EXPECT_EQ(none->i_wipe_mode, 0);
}

TEST_F(AuthTest, CaptureModeCreatesAccountsFromPlainPasswordsOnly)
{
    // Switches capture on; TearDown switches it off again.
    i_conf_account_capture = 104;
    auto s = session();
    // One call both creates the account and logs it in.
    ASSERT_EQ(login(*s, "newbie", "fresh"), 1);
    const std::string file = AccountsTestRoot::read(home("newbie") + "/info.ini");
    EXPECT_NE(file.find("DEPARTMENT=CAPTURED"), std::string::npos);
    // At once again, with the same password; a wrong one is refused.
    s->ReleaseMaildrop(true);  // the first connection ends
    auto again = session();
    EXPECT_EQ(login(*again, "newbie", "fresh"), 1);
    auto wrong = session();
    // An existing account is not captured a second time, so a different password is checked and
    // refused instead of replacing the first.
    EXPECT_EQ(login(*wrong, "newbie", "other"), 0);
    EXPECT_EQ(AccountsTestRoot::read(home("newbie") + "/info.ini").find("other"), std::string::npos);

    // Logins that must not create an account: a name that is excluded even with a plain password,
    // two digests from which no password could be recovered to store, and an empty password.
    struct Case {
        const char* name;
        const char* mechanism;
        const char* command;
        const char* password;
    } refused[] = {
        {"Postmaster", "", "PASS", "pw"},
        {"cramuser", "CRAM-MD5", "AUTH", "0123456789abcdef0123456789abcdef"},
        {"apopuser", "", "APOP", "0123456789abcdef0123456789abcdef"},
        {"emptyuser", "", "PASS", ""},
    };
    for (const auto& c : refused) {
        auto r = session();
        r->s_challenge = "<1.2@testbox>";
        r->s_auth_mechanism = c.mechanism;
        r->s_command = c.command;
        EXPECT_EQ(login(*r, c.name, c.password), 0) << c.name;
        // Looks under the folded name, "postmaster" for "Postmaster", because a search for the
        // spelling as typed could miss a folder created in lower case.
        EXPECT_FALSE(std::filesystem::exists(home(qor::casefold(c.name)) + "/info.ini")) << c.name;
    }
}

TEST_F(AuthTest, PlainTextGate)
{
    EXPECT_TRUE(APP_is_plain_text_mechanism("plain"));
    EXPECT_TRUE(APP_is_plain_text_mechanism("LOGIN"));
    EXPECT_FALSE(APP_is_plain_text_mechanism("CRAM-MD5"));
    EXPECT_FALSE(APP_is_plain_text_mechanism("EXTERNAL"));

    auto s = session();
    // Set so that the calls below can show whether the name is kept or dropped.
    s->s_user_name = "alice";
    i_conf_pop3_allow_login_wo_tls = 1;
    // A result of 0 lets the login go on. It takes both the setting at 0 and a connection without
    // TLS to get 1, and a refusal also drops the user name already given.
    EXPECT_EQ(s->RefusePlainLoginWithoutTls(), 0);
    EXPECT_EQ(s->s_user_name, "alice");
    i_conf_pop3_allow_login_wo_tls = 0;
    s->i_tls_on = 1;
    EXPECT_EQ(s->RefusePlainLoginWithoutTls(), 0);
    s->i_tls_on = 0;
    EXPECT_EQ(s->RefusePlainLoginWithoutTls(), 1);
    EXPECT_EQ(s->s_user_name, "");
    // Neither SetUp nor TearDown touches this global, so the test has to set it back to 1 itself.
    i_conf_pop3_allow_login_wo_tls = 1;
}

}  // namespace
