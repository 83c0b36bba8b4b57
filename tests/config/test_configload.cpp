// Reloading config.ini: which change actions run, and in which order.
#include "ConfigTestDir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Records every registered operation the loader calls.
struct Recorder {
    // Entries are plain text such as "start 1 2525", in call order. Comparing the whole vector
    // therefore checks the set of calls, their arguments and their order at once.
    std::vector<std::string> calls;
    // The same answer for whichever listener kind is asked. The question itself is not recorded.
    bool listeners_exist = true;
    // The stop, delete and start callbacks below move this state on at once, so a query made right
    // after a stop already sees stopped.
    qor::AddonServiceState addon_state = qor::AddonServiceState::running;
    int addon_setup_result = 1;

    // The registered callbacks capture this, so the recorder must stay alive and at the same
    // address while a load can still call them. Tests declare it as a local that spans their
    // loads.
    explicit Recorder()
    {
        APP_config_register_services([this](qor::ConfigServices& s) {
            s.listener_exists = [this](int) { return listeners_exist; };
            s.listener_start = [this](int kind, int port) {
                calls.push_back("start " + std::to_string(kind) + " " + std::to_string(port));
            };
            s.listener_stop = [this](int kind) { calls.push_back("stop " + std::to_string(kind)); };
            s.smtp_tls_changed = [this] { calls.push_back("smtp-tls"); };
            s.build_domain_table = [this] { calls.push_back("domains"); };
            s.restart_mail_service = [this] { calls.push_back("restart"); };
            s.ehlo_name_changed = [this] { calls.push_back("ehlo"); };
            // The period is recorded in milliseconds: an interval of 5 minutes shows up as "ldap
            // 300000".
            s.ldap_rearm = [this](std::chrono::milliseconds p) { calls.push_back("ldap " + std::to_string(p.count())); };
            s.addon_service_state = [this] {
                return addon_state;
            };
            s.addon_stop_service = [this] {
                calls.push_back("addon-stop");
                addon_state = qor::AddonServiceState::stopped;
            };
            s.addon_delete_service = [this] {
                calls.push_back("addon-delete");
                addon_state = qor::AddonServiceState::missing;
            };
            s.addon_start_service = [this] {
                calls.push_back("addon-start");
                addon_state = qor::AddonServiceState::running;
            };
            s.addon_setup = [this](std::string& err) {
                calls.push_back("addon-setup");
                // The text is set on failure alone. The failed-setup test expects it again at the
                // end of its activity entry.
                if (!addon_setup_result) err = "no add-on folder";
                return addon_setup_result;
            };
            s.gui_set_element = [this](const std::string& id, const std::string& v) {
                calls.push_back("element " + id + "=" + v);
            };
            s.server_activity = [this](int code, const std::string& t) {
                calls.push_back("activity " + std::to_string(code) + " " + t);
            };
            // Journal messages are accepted but not recorded, so they cannot disturb the exact
            // comparisons of calls.
            s.journal_information = [](const std::string&) {};
            s.addon_poll_interval = std::chrono::milliseconds(1);
        });
    }
};

// The line order matters: SMTP, POP3, then IMAP is the order in which the actions are expected.
// SMTP_SUB_DOMAIN, SMTP_BACKUPMX_FOR_DOMAIN, SMTP_EHLO_NAME and the IMAP SSL keys are left out on
// purpose of the cases that add them, and "IMAP_PORT=143\r\n" is the place where they are
// inserted.
const char* kBase =
    "SMTP_ENABLED=YES\r\nSMTP_PORT=25\r\nSMTP_SSL_ENABLED=YES\r\nSMTP_SSLPORT=587\r\nSMTP_TLS_ENABLED=YES\r\n"
    "POP3_ENABLED=YES\r\nPOP3_PORT=110\r\nIMAP_ENABLED=YES\r\nIMAP_PORT=143\r\nSMTP_PRIMARY_DOMAIN=example.com\r\n"
    "LDAP_INTEGRATION_ENABLED=NO\r\nLDAP_INTEGRATION_POLLING_INTERVAL=5\r\nRIZEZUV_INTEGRATION_ENABLED=NO\r\n";

// Takes the text by value and returns the edited copy, so kBase stays as it is and calls can be
// nested to make several edits.
std::string with(std::string text, const std::string& from, const std::string& to)
{
    // Changes the first match alone. The searched text must be present: otherwise find gives npos
    // and replace throws std::out_of_range.
    text.replace(text.find(from), from.size(), to);
    return text;
}

} // namespace

// On the first load there is no earlier file to compare with, so SMTP_PORT going from nothing to
// 25 is no change. A key added at a later load is one, as the cases of the next test show.
TEST(ConfigReload, FirstLoadRunsNoAction)
{
    ConfigTestDir dir;
    Recorder rec;
    dir.write_config(kBase);
    EXPECT_EQ(APP_load_config_ini(), 1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(APP_load_config_ini(), 1) << "same file again";
    EXPECT_TRUE(rec.calls.empty());
}

// One changed key calls exactly its matching actions, in order.
TEST(ConfigReload, OneChangedKeyCallsExactlyItsActions)
{
    // One edit of kBase, the mode it is loaded in and the exact calls expected. An empty list
    // means the edit must call nothing.
    struct Case {
        const char* from;
        const char* to;
        bool service;
        std::vector<std::string> calls;
    };
    // The first number in a start or stop entry is the listener kind: 1 for SMTP, 8 for SMTP over
    // SSL, 6 for POP3, 4 for IMAP and 5 for IMAP over SSL. A lower-case "no" differs in text from
    // YES but stops nothing. LDAP runs its action in service mode and the add-on in console mode,
    // and the LDAP interval has no effect while the integration is off. Switching IMAP SSL on
    // together with its port gives one start, not two.
    const Case cases[] = {
        {"SMTP_PORT=25", "SMTP_PORT=2525", true, {"start 1 2525"}},
        {"SMTP_ENABLED=YES", "SMTP_ENABLED=NO", true, {"stop 1"}},
        {"SMTP_ENABLED=YES", "SMTP_ENABLED=no", true, {}},
        {"SMTP_SSL_ENABLED=YES", "SMTP_SSL_ENABLED=NO", true, {"stop 8"}},
        {"SMTP_SSLPORT=587", "SMTP_SSLPORT=465", true, {"start 8 465"}},
        {"SMTP_TLS_ENABLED=YES", "SMTP_TLS_ENABLED=NO", true, {"smtp-tls"}},
        {"POP3_PORT=110", "POP3_PORT=1110", true, {"start 6 1110"}},
        {"IMAP_ENABLED=YES", "IMAP_ENABLED=NO", true, {"stop 4"}},
        {"SMTP_PRIMARY_DOMAIN=example.com", "SMTP_PRIMARY_DOMAIN=example.org", true, {"domains", "ehlo"}},
        {"SMTP_PRIMARY_DOMAIN=example.com", "SMTP_PRIMARY_DOMAIN=example.org", false, {"domains", "restart"}},
        {"LDAP_INTEGRATION_POLLING_INTERVAL=5", "LDAP_INTEGRATION_POLLING_INTERVAL=7", true, {}},
        {"LDAP_INTEGRATION_ENABLED=NO", "LDAP_INTEGRATION_ENABLED=YES", true, {"ldap 300000"}},
        {"LDAP_INTEGRATION_ENABLED=NO", "LDAP_INTEGRATION_ENABLED=YES", false, {}},
        {"RIZEZUV_INTEGRATION_ENABLED=NO", "RIZEZUV_INTEGRATION_ENABLED=YES", true, {}},
        {"RIZEZUV_INTEGRATION_ENABLED=NO", "RIZEZUV_INTEGRATION_ENABLED=YES", false,
         {"addon-stop", "addon-setup", "addon-start"}},
        // A key the file did not hold at the last load, added now, changes
        // it from its (empty) default; added empty, it changes nothing.
        {"IMAP_PORT=143\r\n", "IMAP_PORT=143\r\nSMTP_SUB_DOMAIN=example.net\r\n", true, {"domains"}},
        {"IMAP_PORT=143\r\n", "IMAP_PORT=143\r\nSMTP_BACKUPMX_FOR_DOMAIN=b.example\r\n", true, {"domains"}},
        {"IMAP_PORT=143\r\n", "IMAP_PORT=143\r\nIMAP_SSL_ENABLED=YES\r\nIMAP_SSLPORT=993\r\n", true,
         {"start 5 993"}},
        {"IMAP_PORT=143\r\n", "IMAP_PORT=143\r\nSMTP_SUB_DOMAIN=\r\n", true, {}},
        // The outbound EHLO name is chosen again by the service.
        {"IMAP_PORT=143\r\n", "IMAP_PORT=143\r\nSMTP_EHLO_NAME=mail.example.org\r\n", true, {"ehlo"}},
        {"IMAP_PORT=143\r\n", "IMAP_PORT=143\r\nSMTP_EHLO_NAME=mail.example.org\r\n", false, {}},
    };
    for (const Case& c : cases) {
        ConfigTestDir dir;
        i_service_mode = c.service ? 1 : 0;
        // A new recorder for each case, so calls of the case before cannot leak into the
        // comparison.
        Recorder rec;
        dir.write_config(kBase);
        // Sets the baseline. Without this load the edited file would be the first one seen, and no
        // action would run.
        APP_load_config_ini();
        dir.write_config(with(kBase, c.from, c.to));
        EXPECT_EQ(APP_load_config_ini(), 1);
        // The mode is part of the message because some edits appear twice in the table, once for
        // each mode, with different results.
        EXPECT_EQ(rec.calls, c.calls) << c.to << (c.service ? " (service)" : " (console)");
    }
}

TEST(ConfigReload, ActionsFollowTheLineOrderOfTheFile)
{
    ConfigTestDir dir;
    Recorder rec;
    dir.write_config(kBase);
    APP_load_config_ini();
    // The edits are made in the order IMAP, SMTP, POP3, which is not their order in the file. The
    // expected calls follow the file instead: SMTP stop, POP3 stop, IMAP start.
    std::string next = with(with(with(kBase, "IMAP_PORT=143", "IMAP_PORT=1143"), "SMTP_ENABLED=YES", "SMTP_ENABLED=NO"),
                            "POP3_ENABLED=YES", "POP3_ENABLED=NO");
    dir.write_config(next);
    APP_load_config_ini();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"stop 1", "stop 6", "start 4 1143"}));
}

// With the integration already on, a new interval sets the timer again. The file's 0 minutes
// becomes 60000 ms, a lower limit of one minute.
TEST(ConfigReload, LdapIntervalIsClampedWhenTheTimerIsSet)
{
    ConfigTestDir dir;
    Recorder rec;
    std::string on = with(kBase, "LDAP_INTEGRATION_ENABLED=NO", "LDAP_INTEGRATION_ENABLED=YES");
    dir.write_config(on);
    // Loading with the integration already on adds no entry: the single "ldap 60000" expected
    // below comes from the second load.
    APP_load_config_ini();
    dir.write_config(with(on, "LDAP_INTEGRATION_POLLING_INTERVAL=5", "LDAP_INTEGRATION_POLLING_INTERVAL=0"));
    APP_load_config_ini();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"ldap 60000"}));
}

// The lines act as if each were compared with the value left by the line before. After the first
// load that value is 26, so the reload sees 25 as a change, then 26 as another, although the file
// is the same. The last line wins in cmap_config.
TEST(ConfigReload, DuplicatedKeyRunsItsActionTwicePerReload)
{
    ConfigTestDir dir;
    Recorder rec;
    std::string text = std::string(kBase) + "SMTP_PORT=26\r\n";
    dir.write_config(text);
    APP_load_config_ini();
    // Drops whatever the first load recorded, so the comparison covers the reload alone.
    rec.calls.clear();
    APP_load_config_ini();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"start 1 25", "start 1 26"}));
    EXPECT_EQ(cmap_config.value("SMTP_PORT"), "26");
}

TEST(ConfigReload, RemovedKeyKeepsItsValueAndEmptyKeyIsIgnored)
{
    ConfigTestDir dir;
    Recorder rec;
    // The last line has an empty key, which must not create an entry under "".
    dir.write_config(std::string(kBase) + "SMTP_MAXRECIPIENTS=250\r\n=orphan\r\n");
    APP_load_config_ini();
    // kBase has no SMTP_MAXRECIPIENTS line. A missing line does not mean a return to the default:
    // the 250 of the earlier load stays.
    dir.write_config(kBase);
    APP_load_config_ini();
    EXPECT_EQ(cmap_config.value("SMTP_MAXRECIPIENTS"), "250");
    // The number parsed from the setting must agree with its text in cmap_config.
    EXPECT_EQ(i_conf_smtp_maxrecipients.load(), 250);
    EXPECT_FALSE(cmap_config.contains(""));
}

// A value the loader substituted itself is not a change at the next load.
TEST(ConfigReload, SubstitutedValuesAreNotChanges)
{
    ConfigTestDir dir;
    Recorder rec;
    // Must be set before the load, which fills an empty SMTP_PRIMARY_DOMAIN from it.
    s_host_name = "mx.example.net";
    std::string text = with(kBase, "SMTP_PRIMARY_DOMAIN=example.com", "SMTP_PRIMARY_DOMAIN=");
    dir.write_config(text);
    APP_load_config_ini();
    EXPECT_EQ(cmap_config.value("SMTP_PRIMARY_DOMAIN"), "mx.example.net");
    // The file still says empty while cmap_config holds mx.example.net. Comparing these two would
    // report a change at each reload, so the comparison has to use what the file said last time.
    APP_load_config_ini();
    APP_load_config_ini();
    EXPECT_TRUE(rec.calls.empty()) << "no domain-table rebuild for the host name the loader filled in";

    // A key first filled by a default and then written into the file is a change.
    dir.write_config(text + "SMTP_SSL_BIND_IPADR=127.0.0.1\r\n");
    // The earlier files had no bind address line, so its first appearance is a change. It restarts
    // the SSL listener on the port from kBase, 587.
    APP_load_config_ini();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"start 8 587"}));
    // The host name is a global that outlives this test, so it is put back to a neutral value.
    s_host_name = "localhost";
}

TEST(ConfigReload, OwnSingleKeyWriteIsNotAChangeButTheOtherProcessSeesIt)
{
    ConfigTestDir dir;
    Recorder rec;
    dir.write_config(kBase);
    APP_load_config_ini();
    // Writes the file and also takes 2626 as the known value, so the reload that follows finds
    // nothing new.
    APP_write_config_key("SMTP_PORT", "2626");
    APP_load_config_ini();
    EXPECT_TRUE(rec.calls.empty());

    // The other process: same file, but it still holds the old value.
    qor::config_reset_file_values();
    cmap_config.set("SMTP_PORT", "25");
    APP_load_config_ini();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"start 1 2626"}));
}

// A failed setup must leave three things in agreement: the service is not started, the GUI element
// shows NO, and the file holds NO again. The removal of the service is left to the next reload.
TEST(ConfigReload, FailedAddonSetupSwitchesTheIntegrationOffAndTheNextReloadRemovesIt)
{
    ConfigTestDir dir;
    // Console mode is needed here: in service mode switching the add-on on calls nothing.
    i_service_mode = 0;
    Recorder rec;
    rec.addon_setup_result = 0;
    dir.write_config(kBase);
    APP_load_config_ini();
    dir.write_config(with(kBase, "RIZEZUV_INTEGRATION_ENABLED=NO", "RIZEZUV_INTEGRATION_ENABLED=YES"));
    APP_load_config_ini();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"addon-stop", "addon-setup",
                                                   "element IDH_RIZEZUV_INTEGRATION_ENABLED=NO",
                                                   "activity 4 no add-on folder"}));
    // The YES written by the test has been turned back on disk, so a restart would not try the
    // setup again.
    EXPECT_NE(dir.read_config().find("RIZEZUV_INTEGRATION_ENABLED=NO"), std::string::npos);
    rec.calls.clear();
    APP_load_config_ini();  // the folder watcher's reload after the write
    // The NO written by the loader itself still leads to an action here, unlike a port written
    // with APP_write_config_key. The recorder's service is stopped but not missing, so there is
    // something to delete.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"addon-delete"}));
}

// No recorder is created, so the loader must cope with callbacks nobody has set. A changed port, a
// disabled listener and an enabled add-on must all still give a successful load.
TEST(ConfigReload, NoServicesRegisteredIsNeutral)
{
    ConfigTestDir dir;
    dir.write_config(kBase);
    APP_load_config_ini();
    dir.write_config(with(with(kBase, "SMTP_PORT=25", "SMTP_PORT=26"), "SMTP_ENABLED=YES", "SMTP_ENABLED=NO"));
    EXPECT_EQ(APP_load_config_ini(), 1);
    i_service_mode = 0;
    dir.write_config(with(kBase, "RIZEZUV_INTEGRATION_ENABLED=NO", "RIZEZUV_INTEGRATION_ENABLED=YES"));
    EXPECT_EQ(APP_load_config_ini(), 1);
    // Compare the failed setup above, which writes NO back. With no setup callback nothing has
    // failed, so the YES of the user stays in the file.
    EXPECT_EQ(dir.read_config().find("RIZEZUV_INTEGRATION_ENABLED=NO"), std::string::npos)
        << "nothing to undo without add-on support";
}

TEST(ConfigReload, UnreadableFileStillAppliesDefaults)
{
    ConfigTestDir dir;
    dir.write_config("SMTP_PORT=25\r\n");
    APP_load_config_ini();
    // The file has to go first, because a directory cannot be created under a name that a file
    // holds.
    std::filesystem::remove(dir.config_path());
    std::filesystem::create_directory(dir.config_path());  // exists, cannot be read as a file
    // The result reports the failed read, yet the settings stay usable: the port of the earlier
    // load is kept and CFG_MODE has its default.
    EXPECT_EQ(APP_load_config_ini(), 0);
    EXPECT_EQ(cmap_config.value("SMTP_PORT"), "25");
    EXPECT_EQ(cmap_config.value("CFG_MODE"), "SIMPLE");
    // With no folder entries left the load must fail with 0 again, not throw.
    cmap_folders.clear();
    EXPECT_EQ(APP_load_config_ini(), 0);
}

// These steps belong to the load itself and not to changes, so they run at the first load, where
// no change action does.
TEST(ConfigReload, LoadStepsOfOtherSubsystemsAreCalled)
{
    ConfigTestDir dir;
    std::vector<std::string> calls;
    APP_config_register_services([&](qor::ConfigServices& s) {
        // The path of the test folder varies, so the expected one is recorded as "CONF". Any other
        // path appears as it is and shows in the failure message.
        s.write_master_ca = [&](const std::string& conf) { calls.push_back("ca " + std::string(conf == dir.conf ? "CONF" : conf)); };
        // Returning true makes the loader take the path, which must then appear as
        // RIZEZUV_BASE_PATH.
        s.addon_locate_base_path = [&](std::string& path) {
            calls.push_back("locate");
            path = "/opt/addon";
            return true;
        };
        s.primary_domain_certificates = [&](const std::string& d) { calls.push_back("certs " + d); };
        s.load_antivirus_settings = [&] { calls.push_back("antivirus"); };
    });
    dir.write_config("SMTP_PRIMARY_DOMAIN=example.com\r\n");
    APP_load_config_ini();
    EXPECT_EQ(calls, (std::vector<std::string>{"ca CONF", "locate", "certs example.com", "antivirus"}));
    EXPECT_EQ(cmap_config.value("RIZEZUV_BASE_PATH"), "/opt/addon");
}

TEST(ConfigReload, ReloadRunsTheSettingsLoadersInOrder)
{
    ConfigTestDir dir;
    std::vector<std::string> order;
    // Registered in a different order from the one expected, so the result shows that the order
    // comes from the steps and not from registration.
    APP_register_reload_step(qor::ReloadStep::filter_list, [&] { order.push_back("filters"); });
    APP_register_reload_step(qor::ReloadStep::ip_access, [&] { order.push_back("ipaccess"); });
    APP_register_reload_step(qor::ReloadStep::alias, [&] { order.push_back("alias"); });
    APP_register_reload_step(qor::ReloadStep::limit_smtp, [&] { order.push_back("limits"); });
    APP_register_reload_step(qor::ReloadStep::config_ini, [&] {
        order.push_back("config");
        APP_load_config_ini();
    });
    APP_reload_all_settings();
    EXPECT_EQ(order, (std::vector<std::string>{"alias", "limits", "ipaccess", "config", "filters"}));
    // The callbacks hold references to the local order vector. Clearing them here keeps a later
    // reload from calling into a test that has ended.
    for (auto s : {qor::ReloadStep::alias, qor::ReloadStep::limit_smtp, qor::ReloadStep::ip_access,
                   qor::ReloadStep::config_ini, qor::ReloadStep::filter_list})
        APP_register_reload_step(s, nullptr);
}

// Readers of cmap_config during reloads see either the old or the new map,
// never a mixture built halfway.
TEST(ConfigReload, ReadersNeverSeeHalfBuiltMaps)
{
    ConfigTestDir dir;
    // All 40 keys carry the same generation number, so a map mixed from two files shows up as two
    // different values.
    auto file = [](int gen) {
        std::string t;
        for (int k = 0; k < 40; ++k) t += "K" + std::to_string(k) + "=" + std::to_string(gen) + "\r\n";
        return t;
    };
    dir.write_config(file(0));
    // The reader uses at(), which throws for a missing key, so one full map must exist before the
    // thread starts.
    APP_load_config_ini();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // One snapshot serves the whole pass. Separate lookups in cmap_config could fall on
            // both sides of a reload and count as bad although each map was whole.
            auto snap = cmap_config.snapshot();
            std::string first = snap->at("K0");
            for (int k = 1; k < 40; ++k)
                if (snap->at("K" + std::to_string(k)) != first) ++bad;
        }
    });
    for (int gen = 1; gen <= 50; ++gen) {
        dir.write_config(file(gen));
        APP_load_config_ini();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Shows that the reloads took effect, so the count of 0 does not come from a map that never
    // changed.
    EXPECT_EQ(cmap_config.value("K39"), "50");
}
