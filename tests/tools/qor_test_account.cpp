// qor_test_account: makes an account on a data root that is not running yet,
// the way the console would: the account folder with its mail folders and an
// info.ini whose passwords are enciphered with the installation's secrets
// (made in CONFIGS when missing).
//
//   qor_test_account <data root> <host folder name> <user> <password> [KEY=VALUE ...]
//
// The host folder name is "DEFAULT" for the default domain, else the
// lower-case domain. Exit status 0 on success, 1 with a message otherwise.
#include "config/AccountRecord.h"
#include "config/PasswordCipher.h"

#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::cerr << "usage: qor_test_account <data root> <host folder> <user> <password> [KEY=VALUE ...]\n";
        return 1;
    }
    const std::string root = argv[1], host = argv[2], user = argv[3], password = argv[4];
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root + "/CONFIGS", ec);
    if (!APP_init_installation_secrets(root + "/CONFIGS")) {
        std::cerr << "cannot set up the installation secrets in " << root << "/CONFIGS\n";
        return 1;
    }
    const std::string folder = root + "/HOSTS/" + host + "/USERS/" + user;
    for (const char* sub : {"", "/FOLDERS/INBOX", "/FOLDERS/SPAM", "/FOLDERS/Items Sent", "/FOLDERS/Deleted Items",
                            "/POP3/INBOX"}) {
        fs::create_directories(folder + sub, ec);
        if (ec) {
            std::cerr << "cannot create " << folder << sub << ": " << ec.message() << "\n";
            return 1;
        }
    }
    AccountRecord record;
    APP_init_account_defaults(&record, user);
    record["PASSWORD"] = password;
    for (int i = 5; i < argc; ++i) {
        const std::string kv = argv[i];
        const auto eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "not KEY=VALUE: " << kv << "\n";
            return 1;
        }
        record[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (!APP_write_user_ini(folder + "/info.ini", &record, user)) {
        std::cerr << "cannot write " << folder << "/info.ini\n";
        return 1;
    }
    return 0;
}
