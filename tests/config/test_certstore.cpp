/*
 * Checks how a certificate name and a kind number become a path in the certificate store, first
 * for files that do not exist and then for one stored in another spelling. Both tests work in a
 * temporary configuration folder that the process-wide folder settings point to.
 */
#include "config/CertStore.h"

#include "ConfigTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

TEST(CertStore, PathsByKindAndName)
{
    ConfigTestDir dir;
    const std::string store = dir.conf + "/CERTSTORE";
    std::filesystem::create_directories(store);
    cmap_folders.replace({{"CONF", dir.conf}, {"ROOT", dir.root}, {"CERTSTORE", store}});
    // Kinds 0 to 3 and 5 add an extension, 6 gives the bare name and 7 the path without an
    // extension, while 4 and 9 give an empty text. A leading "*." is dropped unless nothing
    // follows it, and a name that would climb out of the store gives no path.
    struct Case {
        std::string name;
        int kind;
        std::string want;
    } cases[] = {
        {"example.org", 0, store + "/example.org.key"},
        {"example.org", 1, store + "/example.org.crt"},
        {"example.org", 2, store + "/example.org.pwd"},
        {"example.org", 3, store + "/example.org.chn"},
        {"example.org", 4, ""},
        {"example.org", 5, store + "/example.org.csr"},
        {"example.org", 6, "example.org"},
        {"example.org", 7, store + "/example.org"},
        {"example.org", 9, ""},
        {"*.example.org", 1, store + "/example.org.crt"},
        {"*.", 6, "*."},
        {"b\xC3\xBC" "cher.example", 6, "xn--bcher-kva.example"},
        {"../evil", 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(APP_get_cert_path(c.name, c.kind), c.want) << c.name << " " << c.kind;
}

TEST(CertStore, ExistingFileFoundWithoutRegardToCase)
{
    ConfigTestDir dir;
    const std::string store = dir.conf + "/CERTSTORE";
    std::filesystem::create_directories(store);
    std::ofstream(store + "/Mail.Example.ORG.crt") << "x";
    // Without a CERTSTORE entry the folder under CONF is used.
    EXPECT_EQ(APP_get_cert_path("mail.example.org", kCertCrt), store + "/Mail.Example.ORG.crt");
    // Only an existing file lends its spelling: there is no key file yet, so the path uses the
    // name as asked for.
    EXPECT_EQ(APP_get_cert_path("mail.example.org", kCertKey), store + "/mail.example.org.key");
}
