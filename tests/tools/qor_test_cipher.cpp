// qor_test_cipher: enciphers a password for a *PASSWORDSHADOW key of
// config.ini with the installation's secrets (made in CONFIGS when missing),
// the way the console stores it, and prints the result.
//
//   qor_test_cipher <data root> <password>
#include "config/PasswordCipher.h"

#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: qor_test_cipher <data root> <password>\n";
        return 1;
    }
    const std::string root = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(root + "/CONFIGS", ec);
    if (!APP_init_installation_secrets(root + "/CONFIGS")) {
        std::cerr << "cannot set up the installation secrets in " << root << "/CONFIGS\n";
        return 1;
    }
    std::string out;
    if (!APP_encrypt_password(argv[2], &out)) {
        std::cerr << "cannot encipher\n";
        return 1;
    }
    std::cout << out << "\n";
    return 0;
}
