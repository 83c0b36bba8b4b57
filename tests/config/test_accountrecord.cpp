// Account records: defaults, reading, writing, digests and the per-account
// lock around read-modify-write (UIDNEXT never repeats).
#include "test_accountlookup_root.h"

#include "config/AccountRecord.h"
#include "config/PasswordCipher.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks how account records pass between info.ini and memory: defaults and derived values on
// reading, escaping and digests on writing, and locking when several writers share one file. Most
// tests put lines into bob's file with load, or write a record and read it back, then compare
// single keys. The last two run threads, one of them also a second process, against the same file
// to show that no update is lost.
struct Record : ::testing::Test {
    AccountsTestRoot t;
    // Built from t, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string path = t.root + "/HOSTS/DEFAULT/USERS/bob/info.ini";

    void SetUp() override
    {
        ASSERT_EQ(APP_init_installation_secrets(t.root + "/CONFIGS"), 1);
        std::filesystem::create_directories(t.root + "/HOSTS/DEFAULT/USERS/bob");
    }

    AccountRecord load(const std::string& lines, int expect = 1)
    {
        AccountsTestRoot::write_record(t.root + "/HOSTS/DEFAULT/USERS/bob", lines);
        AccountRecord r;
        // A non-fatal check, since the fatal ones cannot be used in a function that returns a
        // value.
        EXPECT_EQ(APP_load_user_ini(path, &r, 0), expect);
        return r;
    }
    static int utc_day()
    {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        return tm.tm_mday;
    }
};

TEST_F(Record, HeaderOnlyFileReadsWithEveryDefault)
{
    AccountRecord r = load("");
    const std::map<std::string, std::string> expected = {
        {"ACCOUNTENABLED", "1"}, {"ACCOUNTFROMLDAP", "0"}, {"AUTHENTICATEWITH", "PASSWORD"},
        {"SMTP_SEND_AS_ENABLED", "1"}, {"STRICT_FORWARD_ENABLED", "1"}, {"IMAPCOMPMODE", "STANDARD"},
        {"CARDDAV_ACCESS_RANGE", "DOMAIN"}, {"INCLUDE_IN_ADDRESSBOOK_ENABLED", "1"}, {"PASSWORD", ""},
        {"USER_COMMENT", ""}, {"LDAP_DN", ""}, {"AUTOREPLY", ""}, {"S_D_S_S_CONT", "0"},
        {"S_D", std::to_string(utc_day())},
    };
    // S_D is today's UTC day although the file holds no date, so reading fills it in.
    for (const auto& [k, v] : expected) EXPECT_EQ(r[k], v) << k;
}

TEST_F(Record, MissingFileGivesZeroButDefaults)
{
    AccountRecord r;
    EXPECT_EQ(APP_load_user_ini(t.root + "/nothing/info.ini", &r, 1), 0);
    // Defaults are filled in even when the file is missing. Callers must go by the result, not by
    // whether the record has content.
    EXPECT_EQ(r["ACCOUNTENABLED"], "1");
    EXPECT_EQ(APP_load_user_ini("", &r, 0), 0);
}

TEST_F(Record, EmptyValuesTakeDefaultsOnlyWhereMarked)
{
    // Each line is split at its first equals sign and both sides are trimmed, so the last one
    // gives FULLNAME the value "Bob = B".
    AccountRecord r = load("ACCOUNTENABLED=\r\nALIAS=\r\nSTRICT_FORWARD_ENABLED=\r\nKEYONLY\r\n  FULLNAME = Bob = B  \r\n");
    EXPECT_EQ(r["ACCOUNTENABLED"], "1");
    EXPECT_EQ(r["ALIAS"], "");
    // The default of 1 applies when this key is absent, as in the header-only test, but not when
    // it is present and empty.
    EXPECT_EQ(r["STRICT_FORWARD_ENABLED"], "");
    EXPECT_EQ(r["KEYONLY"], "");
    EXPECT_EQ(r["FULLNAME"], "Bob = B");
}

TEST_F(Record, DerivedSwitches)
{
    AccountRecord g = load("GROUP=group_account\r\nAUTHENTICATEWITH=PASSWORD\r\nSMTPENABLED=1\r\nIMAPENABLED=1\r\n");
    // Being a group account overrides what the file says about login and services.
    EXPECT_EQ(g["AUTHENTICATEWITH"], "NOLOGIN");
    for (const char* k : {"SMTPENABLED", "POP3ENABLED", "IMAPENABLED"}) EXPECT_EQ(g[k], "0") << k;

    AccountRecord m = load("IMAPCOMPMODE=MODE2\r\nBACKUPSENTENABLED=0\r\nBACKUPDELETEDENABLED=0\r\n");
    // MODE2 forces both backup switches on, even over an explicit 0.
    EXPECT_EQ(m["BACKUPSENTENABLED"], "1");
    EXPECT_EQ(m["BACKUPDELETEDENABLED"], "1");

    // Remote wipe stays on only while the password differs from the previous one.
    AccountRecord w = load("IMAP_REMOTE_WIPE_MODE=1\r\n");
    // With neither password in the file both are empty and thus equal, which turns the wipe off.
    EXPECT_EQ(w["IMAP_REMOTE_WIPE_MODE"], "0");
}

TEST_F(Record, DailyCountersResetOnAnotherDayOnly)
{
    const int today = utc_day();
    // Day 1 or 2 exists in every month, so this is a valid day other than today.
    const int other = today == 1 ? 2 : 1;
    AccountRecord r = load("S_Y=1999\r\nS_M=1\r\nS_D=" + std::to_string(other) +
                           "\r\nS_D_S_S_CONT=7\r\nS_D_S_S_SIZE=900\r\n");
    EXPECT_EQ(r["S_D_S_S_CONT"], "0");
    EXPECT_EQ(r["S_D_S_S_SIZE"], "0");
    EXPECT_NE(r["S_Y"], "1999");
    EXPECT_EQ(r["S_D"], std::to_string(today));

    AccountRecord same = load("S_Y=1999\r\nS_M=1\r\nS_D=" + std::to_string(today) + "\r\nS_D_S_S_CONT=7\r\n");
    // The day of the month alone decides: with the same day the counter keeps its 7, although year
    // and month are from 1999.
    EXPECT_EQ(same["S_D_S_S_CONT"], "7");
    EXPECT_EQ(same["S_Y"], "1999");
}

TEST_F(Record, NewAccountRoundTripKeepsItsValues)
{
    AccountRecord r;
    ASSERT_EQ(APP_init_account_defaults(&r, "bob"), 1);
    // A new account starts with 0 while a file without the key reads as 1, so the 0 must be
    // written out to survive the round trip.
    EXPECT_EQ(r["SMTP_SEND_AS_ENABLED"], "0");
    EXPECT_EQ(r["UIDNEXT"], "1");
    EXPECT_EQ(APP_init_account_defaults(nullptr, "bob"), 0);
    // Outer blanks are dropped, the line break is stored as the four characters \r\n and the
    // equals sign as %3D. Reading restores the last two, not the blanks.
    r["AUTOREPLY"] = "  Away until Monday\r\nBack = soon  ";
    // CR LF and a bare LF both become one comma. Reading does not turn them back into lines.
    r["CC_TO"] = "a@x.org\r\nb@y.org\nc@z.org";
    r["USER_COMMENT"] = "note";
    ASSERT_EQ(APP_write_user_ini(path, &r, "bob"), 1);

    const std::string text = AccountsTestRoot::read(path);
    EXPECT_EQ(text.rfind("# THIS FILE IS STORED IN UTF8 NO BOM\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\nAUTOREPLY=Away until Monday\\r\\nBack %3D soon\r\n"), std::string::npos);
    // The four special keys come last, in this order.
    const auto tail = text.substr(text.find("\r\nCC_TO=") + 2);
    // The tail runs to the end of the file, so this also proves that nothing follows USER_COMMENT.
    EXPECT_EQ(tail, "CC_TO=a@x.org,b@y.org,c@z.org\r\nCC_TO_OUT=\r\n"
                    "AUTOREPLY=Away until Monday\\r\\nBack %3D soon\r\nUSER_COMMENT=note\r\n");

    AccountRecord back;
    ASSERT_EQ(APP_load_user_ini(path, &back, 0), 1);
    EXPECT_EQ(back["SMTP_SEND_AS_ENABLED"], "0");
    EXPECT_EQ(back["AUTOREPLY"], "Away until Monday\r\nBack = soon");
    EXPECT_EQ(back["CC_TO"], "a@x.org,b@y.org,c@z.org");
}

TEST_F(Record, PasswordsAreStoredEncipheredWithDigests)
{
    AccountRecord r;
    APP_init_account_defaults(&r, "");
    r["PASSWORD"] = "secret";
    r["PASSWORD_LAST"] = "older";
    r["FULLNAME"] = "Bob Smith";
    r["DEPARTMENT"] = "Sales";
    r["DOMAIN"] = "example.org";
    // This and the next two keys are set so that their absence from the file can be checked below.
    r["INIPATH"] = path;
    r["HOMEPATH"] = "x";
    r["TRIGGER_REWRITE_INI"] = "1";
    ASSERT_EQ(APP_write_user_ini(path, &r, "bob"), 1);
    // FULLNAME, DEPARTMENT and the address, concatenated.
    EXPECT_EQ(r["FEATUREDIGEST"], "701766050734971fd9afe1e322e7b484");
    // Writing puts the digests into the caller's record too, not only into the file.
    EXPECT_EQ(r["HTDIGEST"], "bob:LUMO:f0514dde8937616d1a8ccfea161ee81f");

    const std::string text = AccountsTestRoot::read(path);
    // The leading line feed ties each match to the start of a line; without it PASSWORD= would
    // also match inside CROPASSWORD=.
    for (const char* k : {"PASSWORD=", "PASSWORD_LAST=", "CROPASSWORD=", "CRWPASSWORD=", "INIPATH=", "HOMEPATH=",
                          "TRIGGER_REWRITE_INI="})
        EXPECT_EQ(text.find(std::string("\n") + k), std::string::npos) << k;
    EXPECT_EQ(text.find("secret"), std::string::npos);

    AccountRecord back;
    ASSERT_EQ(APP_load_user_ini(path, &back, 0), 1);
    EXPECT_EQ(back["PASSWORD"], "secret");
    EXPECT_EQ(back["PASSWORD_LAST"], "older");

    // An empty name keeps HTDIGEST; an empty password stores an empty shadow.
    back["PASSWORD"] = "changed";
    ASSERT_EQ(APP_write_user_ini(path, &back, ""), 1);
    // The password is now "changed", yet this digest still belongs to "secret", because no name
    // was given.
    EXPECT_EQ(back["HTDIGEST"], "bob:LUMO:f0514dde8937616d1a8ccfea161ee81f");
    back["PASSWORD"] = "";
    ASSERT_EQ(APP_write_user_ini(path, &back, "bob"), 1);
    EXPECT_NE(AccountsTestRoot::read(path).find("\r\nPASSWORDSHADOW=\r\n"), std::string::npos);
    // An empty password leaves the digest alone as well, even with a name.
    EXPECT_EQ(back["HTDIGEST"], "bob:LUMO:f0514dde8937616d1a8ccfea161ee81f");
}

TEST_F(Record, ALineBreakInAValueCannotAddAKey)
{
    AccountRecord r;
    APP_init_account_defaults(&r, "");
    // Written as it stands, this would put GROUP=ADMINISTRATOR on a line of its own and the next
    // read would take it for a key.
    r["FULLNAME"] = "Mallory\r\nGROUP=ADMINISTRATOR";
    ASSERT_EQ(APP_write_user_ini(path, &r, "bob"), 1);
    AccountRecord back;
    ASSERT_EQ(APP_load_user_ini(path, &back, 0), 1);
    EXPECT_EQ(back["GROUP"], "STANDARD");
    // CR and LF each turn into a space, hence the two blanks.
    EXPECT_EQ(back["FULLNAME"], "Mallory  GROUP=ADMINISTRATOR");
}

TEST_F(Record, NoWriteWhileShuttingDown)
{
    AccountRecord r = load("FULLNAME=kept\r\n");
    r["FULLNAME"] = "lost";
    i_quit = 1;
    EXPECT_EQ(APP_write_user_ini(path, &r, "bob"), 0);
    // Cleared before the remaining calls, so that their 0 comes from the empty path and the null
    // record.
    i_quit = 0;
    EXPECT_NE(AccountsTestRoot::read(path).find("FULLNAME=kept"), std::string::npos);
    EXPECT_EQ(APP_write_user_ini("", &r, "bob"), 0);
    EXPECT_EQ(APP_write_user_ini(path, nullptr, "bob"), 0);
}

TEST_F(Record, UidNextWrapsToOne)
{
    load("UIDNEXT=4294967295\r\n");
    // The largest 32-bit value is still handed out. The next one is 1, not 0, since 0 is the
    // result for a missing record.
    EXPECT_EQ(APP_take_next_uid(path, "bob"), 4294967295u);
    AccountRecord r;
    APP_load_user_ini(path, &r, 0);
    EXPECT_EQ(r["UIDNEXT"], "1");
    EXPECT_EQ(APP_take_next_uid(t.root + "/missing/info.ini", "bob"), 0u);
}

TEST_F(Record, ConcurrentUidIncrementsNeverRepeat)
{
    load("UIDNEXT=1\r\n");
    constexpr int kThreads = 6, kEach = 40, kChild = 40;
    // Another process takes UIDs at the same time (the lock is an flock too).
    pid_t child = ::fork();
    // The fork comes before the threads start: a child gets only the calling thread, and a lock
    // held by another would stay locked in it.
    ASSERT_GE(child, 0);
    // The child hands its UIDs over in a file, as it shares no memory with the parent. It leaves
    // by _exit so that no destructor deletes the tree the parent is still using.
    if (child == 0) {
        std::string out;
        for (int i = 0; i < kChild; ++i) out += std::to_string(APP_take_next_uid(path, "bob")) + "\n";
        AccountsTestRoot::write(t.root + "/child.txt", out);
        ::_exit(0);
    }
    // One list per thread, allocated beforehand, so the threads need no lock of their own to store
    // results.
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) taken[i].push_back(APP_take_next_uid(path, "bob"));
        });
    for (auto& th : threads) th.join();
    int status = 0;
    // Must come before child.txt is read, so that the file is complete.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));

    std::set<std::uint32_t> all;
    std::size_t total = 0;
    for (const auto& v : taken)
        for (auto uid : v) {
            EXPECT_NE(uid, 0u);
            all.insert(uid);
            ++total;
        }
    std::istringstream child_out(AccountsTestRoot::read(t.root + "/child.txt"));
    for (std::string line; std::getline(child_out, line);) {
        all.insert(static_cast<std::uint32_t>(std::stoul(line)));
        ++total;
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach + kChild));
    // A set drops duplicates, so equal sizes mean that none of the 6 * 40 + 40 = 280 UIDs was
    // given out twice.
    EXPECT_EQ(all.size(), total);
    AccountRecord r;
    APP_load_user_ini(path, &r, 0);
    // Starting from 1, 280 takes must leave 281; a lost increment in either process would show
    // here.
    EXPECT_EQ(r["UIDNEXT"], std::to_string(total + 1));
}

TEST_F(Record, UpdateKeepsOtherWritersChanges)
{
    load("FULLNAME=Bob\r\n");
    std::thread a([&] {
        for (int i = 0; i < 30; ++i)
            APP_update_user_ini(path, "bob", [&](AccountRecord& r) {
                // Changes its own key in the record it is handed. Writing back a copy loaded
                // earlier would restore an old UIDNEXT and lose the main thread's takes.
                r["IMAP_LAST_SEEN_ON"] = std::to_string(i);
                return true;
            });
    });
    for (int i = 0; i < 30; ++i) APP_take_next_uid(path, "bob");
    a.join();
    AccountRecord r;
    APP_load_user_ini(path, &r, 0);
    // The file had no UIDNEXT, so counting began at 1 and 30 takes lead to 31.
    EXPECT_EQ(r["UIDNEXT"], "31");
    EXPECT_EQ(r["IMAP_LAST_SEEN_ON"], "29");
    EXPECT_EQ(r["FULLNAME"], "Bob");
}

}  // namespace
