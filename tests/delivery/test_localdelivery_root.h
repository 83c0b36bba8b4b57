/*
 * Builds a throwaway data root below /tmp and points the process-wide folder map, configuration,
 * domain table and outbox state at it, so that delivery code runs as in a started service. The
 * constructor sets everything and the destructor clears much of it again and deletes the folder,
 * so one root should exist at a time. Tests then add accounts, which write real records and
 * rebuild the account index, and look at the results through the path and file helpers.
 */
#pragma once
// A temporary data root for the delivery tests: the folder map of a started
// service (OUTBOX with its 95 slots, INCOMING, the archive roots), the
// domain table serving example.test, and accounts made as the console makes
// them.
#include "config/AccountIndex.h"
#include "config/AccountRecord.h"
#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/Domains.h"
#include "config/HostDns.h"
#include "delivery/OutboxSlots.h"
#include "delivery/QueueFiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct DeliveryTestRoot {
    std::string root;

    DeliveryTestRoot()
    {
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qor-delivery-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        namespace fs = std::filesystem;
        const std::string def = root + "/HOSTS/DEFAULT";
        for (const std::string& f : {root + "/CONFIGS", root + "/TEMP", def + "/USERS", def + "/INCOMING",
                                     def + "/ARCHIVE/INBOUND", def + "/ARCHIVE/OUTBOUND"}) {
            fs::create_directories(f);
        }
        for (int n = 1; n <= 95; ++n) fs::create_directories(slot(n));
        // The folder map is replaced before the domain table is built and before accounts are
        // added, so no path of an earlier root is picked up by them.
        cmap_folders.replace({{"ROOT", root},
                              {"CONF", root + "/CONFIGS"},
                              {"TEMP", root + "/TEMP"},
                              {"USER", def + "/USERS"},
                              {"INCOMING", def + "/INCOMING"},
                              {"OUTBOX", def + "/OUTBOX"},
                              {"ARCHIVE", def + "/ARCHIVE"},
                              {"ARCHIVE-IN", def + "/ARCHIVE/INBOUND"},
                              {"ARCHIVE-OUT", def + "/ARCHIVE/OUTBOUND"}});
        qor::config_reset_file_values();
        APP_config_reset_services();
        qor::set_host_dns(nullptr);
        s_default_domain.set("testbox");
        s_host_name.set("mx.example.test");
        cmap_local_hosts.replace({{"127.0.0.1", "localhost"}});
        // The primary domain has to be in the configuration before APP_build_domain_table runs,
        // since the table is built from these settings.
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "example.test"}});
        APP_build_domain_table();
        // Entries of an earlier test would point to deleted folders. The index is filled again by
        // add_account.
        cmap_account_index.clear();
        i_quit = 0;
        i_service_mode = 1;
        // The slots held in memory are dropped and numbering begins at 1 again, to match the empty
        // slot folders just made.
        p_outbox_slots.clear();
        i_outbox_next_slot = 1;
        s_archive_account_ini.set(def + "/ARCHIVE/user.ini");
        cmap_archive_account.replace({{"UIDNEXT", "1"}});
    }
    ~DeliveryTestRoot()
    {
        // State in memory goes first and the files last, so the maps cleared here no longer name
        // the folders when these disappear.
        p_outbox_slots.clear();
        qor::set_host_dns(nullptr);
        APP_config_reset_services();
        cmap_folders.clear();
        cmap_config.clear();
        s_archive_account_ini.set("");
        std::error_code ec;
        // The error_code form doesn't throw on file system errors; an exception leaving a
        // destructor would end the whole test program.
        std::filesystem::remove_all(root, ec);
    }

    std::string slot(int n) const
    {
        char buf[8];
        // Slot folders have two digits, so 7 becomes "07" and 95 stays "95". The constructor
        // creates them through this same function, which keeps both sides in step.
        std::snprintf(buf, sizeof buf, "%02d", n);
        return root + "/HOSTS/DEFAULT/OUTBOX/" + buf;
    }
    std::string home(const std::string& user, const std::string& host = "example.test") const
    {
        return root + "/HOSTS/" + host + "/USERS/" + user;
    }

    // An account with its mail folders and a record holding `extra` keys;
    // the account index is rebuilt afterwards.
    void add_account(const std::string& user, const std::vector<std::pair<std::string, std::string>>& extra = {},
                     const std::string& host = "example.test")
    {
        namespace fs = std::filesystem;
        const std::string folder = home(user, host);
        // These are the folders an account starts with. Tests that expect some other folder rely
        // on delivery creating it.
        for (const char* sub : {"/FOLDERS/INBOX", "/FOLDERS/SPAM", "/FOLDERS/Items Sent", "/FOLDERS/Deleted Items",
                                "/POP3/INBOX"}) {
            fs::create_directories(folder + sub);
        }
        AccountRecord record;
        APP_init_account_defaults(&record, user);
        // The extra keys are set after the defaults and so override them; if a key is listed
        // twice, the later value stays.
        for (const auto& [k, v] : extra) record[k] = v;
        APP_write_user_ini(folder + "/info.ini", &record, user);
        APP_rebuild_account_index(0);
    }
    // One key of an account's record as stored.
    std::string record_value(const std::string& user, const std::string& key,
                             const std::string& host = "example.test") const
    {
        AccountRecord r;
        APP_load_user_ini(home(user, host) + "/info.ini", &r, 0);
        return r[key];
    }

    // Binary mode keeps CR LF as stored. A file that can't be opened gives an empty string, not an
    // error.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text can be
        // read back as soon as the function returns.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // True when `text` has the shape of `pattern`: each "#" one ASCII digit,
    // every other character itself.
    static bool shape(const std::string& text, const std::string& pattern)
    {
        // Lengths must match first, which also keeps the index into the pattern within range. For
        // example "41-a" fits "##-a", while "141-a" fails on its length.
        if (text.size() != pattern.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
        }
        return true;
    }
    static std::vector<std::string> names_in(const std::string& folder)
    {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error_code a missing folder yields an empty list. The order is whatever the
        // file system gives, so callers shouldn't rely on it.
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename());
        return out;
    }
};
