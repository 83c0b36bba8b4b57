// qor_test_encipher: prints the stored (enciphered) form of a password for a
// data root that is not running yet, the way the console writes the *SHADOW
// keys of config.ini. The installation's secrets are made in CONFIGS when
// missing.
//
//   qor_test_encipher <data root> <password>
//
// Exit status 0 on success, 1 with a message otherwise.
#include "config/PasswordCipher.h"

#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: qor_test_encipher <data root> <password>\n";
        return 1;
    }
    const std::string root = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(root + "/CONFIGS", ec);
    if (!APP_init_installation_secrets(root + "/CONFIGS")) {
        std::cerr << "cannot set up the installation secrets in " << root << "/CONFIGS\n";
        return 1;
    }
    std::string shadow;
    if (!APP_encrypt_password(argv[2], &shadow)) {
        std::cerr << "cannot encipher\n";
        return 1;
    }
    std::cout << shadow << "\n";
    return 0;
}
