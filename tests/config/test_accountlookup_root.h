/*
 * Builds a private data root under /tmp and points the process-wide maps and flags at it, so that
 * a test does not see entries left by an earlier one. The folders are made before use, and the
 * destructor resets part of the shared state and deletes the tree. As that state is global, two
 * roots must not be in use at once in one process. Tests over the fixture call
 * serve_fixture_domains first and APP_rebuild_account_index after it.
 */
#pragma once
// A temporary data root for the domain and account tests: folder map,
// configuration, host identity and index maps as in a fresh process, and
// optionally a copy of the fixture tree tests/config/fixtures/accounts.
#include "config/AccountIndex.h"
#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/Domains.h"
#include "config/HostDns.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct AccountsTestRoot {
    std::string root;

    explicit AccountsTestRoot(bool with_fixture = false)
    {
        char tmpl[] = "/tmp/qor-accounts-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        namespace fs = std::filesystem;
        // Located from this header's own path, so the source tree must be present at run time.
        // Working on a copy lets tests rename and delete accounts freely.
        if (with_fixture)
            fs::copy(fs::path(__FILE__).parent_path() / "fixtures" / "accounts", root, fs::copy_options::recursive);
        fs::create_directories(root + "/CONFIGS");
        fs::create_directories(root + "/TEMP");
        fs::create_directories(root + "/HOSTS/DEFAULT/USERS");
        cmap_folders.replace({{"ROOT", root},
                              {"CONF", root + "/CONFIGS"},
                              {"TEMP", root + "/TEMP"},
                              {"USER", root + "/HOSTS/DEFAULT/USERS"}});
        cmap_config.clear();
        qor::config_reset_file_values();
        APP_config_reset_services();
        s_default_domain.set("testbox");
        s_host_name.set("testbox");
        cmap_local_hosts.replace({{"127.0.0.1", "localhost"}, {"10.9.9.9", "testbox"}});
        cmap_domains.clear();
        cmap_backupmx_domains.clear();
        cmap_account_index.clear();
        cmap_user_count.clear();
        cmap_user_path.clear();
        cmap_ldap_accounts.clear();
        i_account_scan_busy = 0;
        i_quit = 0;
        // Tests that want console behaviour set this to 0 after construction.
        i_service_mode = 1;
        qor::set_host_dns(nullptr);
    }
    ~AccountsTestRoot()
    {
        qor::set_host_dns(nullptr);
        APP_config_reset_services();
        cmap_folders.clear();
        i_account_scan_busy = 0;
        i_quit = 0;
        // With an error code a failed removal does not throw, which in a destructor would end the
        // process.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The fixture's served domains: primary example.org, sub-domain b.net.
    void serve_fixture_domains()
    {
        // The domain table is built from these settings, so they must be in place first; replace
        // also drops all other settings.
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "example.org"}, {"SMTP_SUB_DOMAIN", "b.net"}});
        APP_build_domain_table();
    }

    std::string users(const std::string& host) const { return root + "/HOSTS/" + host + "/USERS"; }

    static void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is closed at the end of the statement, so the text can be read back
        // on return.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string& path)
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // An account record with the header line and the given CR LF lines.
    static void write_record(const std::string& folder, const std::string& lines)
    {
        write(folder + "/info.ini", "# THIS FILE IS STORED IN UTF8 NO BOM\r\n" + lines);
    }
};
