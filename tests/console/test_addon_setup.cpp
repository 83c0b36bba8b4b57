// The add-on's set-up against a fake add-on folder on a temporary data root:
// the progress lines, the generated files, the certificate copies (the key
// copy 0600), the port check and the service registration through the
// service-control layer.
#include "console/AddonSetup.h"

#include "core/AppState.h"
#include "server/ServiceControl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qor::console::APP_setup_lumo_addon;

void put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AddonSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("qor-addon-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        base_ = dir_ / "lumo";
        root_ = dir_ / "data";
        for (const char* f : {"LUMO.ico", "Apache2/bin/httpd", "php5/php5apache2_2.dll"}) put(base_ / f, "x");
        put(base_ / "Apache2/conf/httpd.conf.qorms", "Listen $[6]\nSSLCertificateFile \"$[11]/CERTSTORE/localhost.apache.crt\"\n#SSLCertificateChainFile x\n");
        put(base_ / "php5/php.ini.qorms", "date.timezone = \"$[3]\"\n");
        put(base_ / "HTDOCS/ver.txt", "1.2");
        put(base_ / "HTDOCS/index.php", "<?php");
        put(root_ / "CONFIGS/CERTSTORE/mail.test.crt", "CERT");
        put(root_ / "CONFIGS/CERTSTORE/mail.test.key", "KEY");
        fs::create_directories(dir_ / "common/QorMailServer");
        ::setenv("QOR_COMMON_APPDATA", (dir_ / "common").c_str(), 1);
        ::setenv("QOR_SERVICE_BACKEND", "supervisor", 1);
        ::setenv("QOR_DNS_SERVERS", "127.0.0.1:9", 1);  // nothing answers: the primary domain names the certificate
        cmap_folders.replace({{"ROOT", root_.string()},
                              {"CONF", (root_ / "CONFIGS").string()},
                              {"CERTSTORE", (root_ / "CONFIGS/CERTSTORE").string()},
                              {"TEMP", (root_ / "HOSTS/DEFAULT/TEMP").string()}});
        config({});
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        cmap_config.clear();
        cmap_folders.clear();
    }
    void config(std::map<std::string, std::string> extra, int dav_port = 0)
    {
        qor::ConfigMap m{{"RIZEZUV_BASE_PATH", base_.string()},     {"RIZEZUV_TIMEZONE", "Asia/Taipei"},
                         {"RIZEZUV_DAV_PORT", std::to_string(dav_port ? dav_port : free_port())},
                         {"RIZEZUV_CALDAVS_PORT", std::to_string(free_port())},
                         {"RIZEZUV_CARDDAVS_PORT", std::to_string(free_port())},
                         {"RIZEZUV_INTEGRATION_ENABLED", "NO"},      {"SMTP_PRIMARY_DOMAIN", "mail.test"}};
        for (auto& [k, v] : extra) m[k] = v;
        cmap_config.replace(std::move(m));
    }
    static int free_port()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        return ntohs(sa.sin_port);
    }
    fs::path dir_, base_, root_;
};

TEST_F(AddonSetupTest, SilentSetUpWritesFilesAndReportsEachStep)
{
    std::string text;
    ASSERT_EQ(APP_setup_lumo_addon(1, &text), 1) << text;
    EXPECT_EQ(text,
              "[●] LUMO root directory set up successfully\n"
              "[●] HTDOCS set up correctly\n"
              "[●] httpd.conf and php.ini configuration files set up correctly\n"
              "[●] TLS certificate and private key set up successfully\n"
              "[●] TLS certificate chain file set up correctly\n"
              "[●] TLS private key password removed successfully(for Apache)\n"
              "[●] All required ports for LUMO execution set up correctly\n");
    EXPECT_EQ(slurp(root_ / "CONFIGS/php.ini"), "date.timezone = \"Asia/Taipei\"\n");
    EXPECT_EQ(slurp(root_ / "CONFIGS/httpd.conf"),
              "Listen " + cmap_config.value("RIZEZUV_DAV_PORT") + "\nSSLCertificateFile \"" + root_.string() +
                  "/CONFIGS/CERTSTORE/localhost.apache.crt\"\n#SSLCertificateChainFile x\n");
    EXPECT_EQ(slurp(root_ / "HTDOCS/index.php"), "<?php");
    EXPECT_EQ(slurp(root_ / "CONFIGS/CERTSTORE/localhost.apache.crt"), "CERT");
    EXPECT_EQ(slurp(root_ / "CONFIGS/CERTSTORE/localhost.apache.key"), "KEY");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "CONFIGS/CERTSTORE/localhost.apache.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A chain turns the template's chain line on; the web documents are
    // copied only when their version changed.
    put(root_ / "CONFIGS/CERTSTORE/mail.test.chn", "CHAIN");
    ASSERT_EQ(APP_setup_lumo_addon(1, &text), 1) << text;
    EXPECT_EQ(text.find("HTDOCS"), std::string::npos);
    EXPECT_NE(slurp(root_ / "CONFIGS/httpd.conf").find("\nSSLCertificateChainFile x\n"), std::string::npos);
}

TEST_F(AddonSetupTest, FailuresNameTheirCause)
{
    std::string text;
    // A taken DAV port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    config({}, ntohs(sa.sin_port));
    EXPECT_EQ(APP_setup_lumo_addon(1, &text), 0);
    EXPECT_EQ(text, "Error: the port " + std::to_string(ntohs(sa.sin_port)) + " required for LUMO execution is not available");
    ::close(fd);

    // A missing piece of the add-on.
    config({});
    fs::remove(base_ / "php5/php.ini.qorms");
    EXPECT_EQ(APP_setup_lumo_addon(1, &text), 0);
    EXPECT_EQ(text, "Error: LUMO software cannot be found in defined root directory");

    // No add-on folder anywhere: nothing is downloaded.
    config({{"RIZEZUV_BASE_PATH", (dir_ / "none").string()}, {"RIZEZUV_DEFAULT_BASE_PATH", (dir_ / "none2").string()}});
    EXPECT_EQ(APP_setup_lumo_addon(1, &text), 0);
    EXPECT_EQ(text.rfind("Error: LUMO root directory does not exist and it may not yet be installed.", 0), 0u);
}

// In use and not registered: the web service is registered (not started),
// as the service-control layer's "Apache-DAV" unit running the add-on's
// server program from an argument vector.
TEST_F(AddonSetupTest, RegistersTheWebService)
{
    config({{"RIZEZUV_INTEGRATION_ENABLED", "YES"}});
    std::string text;
    ASSERT_EQ(APP_setup_lumo_addon(1, &text), 1) << text;
    EXPECT_NE(text.find("[●] Set up as a service (Apache(DAV), not started yet)\n"), std::string::npos) << text;
    auto control = qor::make_service_control();
    const qor::ServiceStatus st = control->query("Apache-DAV");
    EXPECT_TRUE(st.exists);
    EXPECT_EQ(st.state, qor::ServiceState::stopped);
    ASSERT_EQ(st.command.size(), 4u);
    EXPECT_EQ(st.command[0], (base_ / "Apache2/bin/httpd").string());
    EXPECT_EQ(st.command[2], (root_ / "CONFIGS/httpd.conf").string());
    // A second run finds it.
    ASSERT_EQ(APP_setup_lumo_addon(1, &text), 1) << text;
    EXPECT_NE(text.find("[●] LUMO windows service Apache(DAV) has been stopped\n"), std::string::npos) << text;
}

}  // namespace
