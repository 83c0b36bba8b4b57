#pragma once
// The host firewall, read only. The rules are read with "nft list ruleset"
// (started from an argument vector, no shell, with a time-out, through the
// runner the program installs); reading needs CAP_NET_ADMIN, so for an
// ordinary user the state is unreadable and callers treat the firewall as
// not filtering (the port probes then tell whether anything blocks). Rules
// are never added here: the add helpers fail with kFwReadOnlyText.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The firewall's rules as read, and whether it filters incoming traffic: a
// chain on the input hook whose policy is drop, or that holds a drop or
// reject rule.
struct FwProfile {
    std::string ruleset;
    bool enabled = false;
};

// Runs a program (argument vector) within the deadline: its exit status with
// its output, or -1 (output: why). Installed by main.
using FwCommandRunner =
    std::function<int(const std::vector<std::string>& argv, std::string& output, std::chrono::milliseconds deadline)>;
void UTL_fw_set_command_runner(FwCommandRunner runner);

// How long reading the rules may take.
inline constexpr std::chrono::milliseconds kFwReadTimeout{5000};

// Why nothing is added to the firewall.
inline constexpr const char* kFwReadOnlyText =
    "this server only reads the host firewall; add the rule with the system's firewall tool (nft, ufw or "
    "firewall-cmd) as root";

// Reads the current rules into `profile`. 1 read; 0 unreadable (no runner,
// no nft, no permission, time-out), with `why` set when given.
int UTL_fw_get_current_profile(FwProfile& profile, std::string* why = nullptr);

// Judges an nft rule listing (exposed for tests).
FwProfile UTL_fw_parse_ruleset(const std::string& ruleset);

// *out = 1 when an accept rule names TCP destination port `port` (alone, in
// a set or in a range), else 0. 0 as result; -1 without profile or out. The
// third argument is not used.
int UTL_fw_is_port_enabled(const FwProfile* profile, int port, int unused, int* out);

// nft rules do not name programs: *out = 0. 0 as result; -1 without
// profile or out.
int UTL_fw_is_app_enabled(const FwProfile* profile, const std::string& path, int* out);

// Never add anything: -1 with `why` = kFwReadOnlyText.
int UTL_fw_add_app(const FwProfile* profile, const std::string& path, const std::string& name, std::string* why);
int UTL_fw_add_port(const FwProfile* profile, int port, int unused, const std::string& name, std::string* why);
