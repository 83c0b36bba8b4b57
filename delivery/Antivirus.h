#pragma once
// Antivirus scanning of received message files. No command-line scanner is
// configured in this build: nothing is scanned and every message counts as
// clean.

#include <string>

// 1 when the scanner reports the message file infected; 0 when it is clean,
// was not scanned or the scanner failed. Without a configured scanner: 0.
int UTL_is_infected_by_virus(const std::string& message_path);
