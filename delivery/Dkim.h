#pragma once
// DKIM signing of outgoing mail. No domain has a signing key in this build:
// every message is left unsigned.

#include <string>

// Signs the message file with the key of `domain` under `selector`.
// 1 signed; 0 left unsigned. Without a key for the domain: left unsigned, 0.
int UTL_dkim_sign_email(const std::string& message_path, const std::string& selector,
                        const std::string& domain);
