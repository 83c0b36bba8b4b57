/*
 * Tells whether the host filters incoming traffic and whether a TCP port is let through, by
 * searching the text of an nft rule listing line by line. The installed runner produces the
 * listing, the parser keeps its text and derives the enabled flag, and the port query searches the
 * kept text again. A runner must be installed before the first read, or reading reports failure.
 * It is the one piece of shared state, guarded by a mutex; the app query and the add calls give
 * fixed answers.
 */
#include "platform/Firewall.h"

#include <mutex>
#include <sstream>

namespace {

std::mutex g_mu;
FwCommandRunner g_runner;

bool is_digits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Whether one dport operand ("25", "{ 25, 587 }" items, "1000-2000") covers `port`.
bool covers(const std::string& item, int port)
{
    // "1000-2000" is split at the dash and covers 1500, both ends included. The length limits keep
    // std::stoi from throwing on huge numbers, and a service name such as "ssh" fails the digit
    // test and matches nothing.
    const auto dash = item.find('-');
    if (dash == std::string::npos) return is_digits(item) && item.size() < 7 && std::stoi(item) == port;
    const std::string a = item.substr(0, dash), b = item.substr(dash + 1);
    if (!is_digits(a) || !is_digits(b) || a.size() > 6 || b.size() > 6) return false;
    return std::stoi(a) <= port && port <= std::stoi(b);
}

bool rule_accepts_port(const std::string& line, int port)
{
    const auto at = line.find("tcp dport ");
    if (at == std::string::npos || line.find(" accept") == std::string::npos) return false;
    // 10 is the length of "tcp dport ", so `rest` starts at the operand.
    std::string rest = line.substr(at + 10);
    if (!rest.empty() && rest[0] == '{') {
        const auto end = rest.find('}');
        if (end == std::string::npos) return false;
        // "{ 25, 587 } accept" yields " 25, 587 "; with commas turned into spaces the stream
        // splits it into "25" and "587", while a range stays one item.
        std::string items = rest.substr(1, end - 1);
        for (char& c : items)
            if (c == ',') c = ' ';
        std::istringstream in(items);
        std::string item;
        while (in >> item)
            if (covers(item, port)) return true;
        return false;
    }
    std::istringstream in(rest);
    std::string item;
    return (in >> item) && covers(item, port);
}

}  // namespace

void UTL_fw_set_command_runner(FwCommandRunner runner)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_runner = std::move(runner);
}

FwProfile UTL_fw_parse_ruleset(const std::string& ruleset)
{
    FwProfile p;
    p.ruleset = ruleset;
    std::istringstream in(ruleset);
    std::string line;
    // True while the lines belong to a chain on the input hook. Each chain header clears it and
    // the hook line sets it, so drops in forward or output chains do not count.
    bool input_chain = false;
    while (std::getline(in, line)) {
        if (line.find("chain ") != std::string::npos && line.find('{') != std::string::npos) {
            input_chain = false;
            continue;
        }
        if (line.find("hook input") != std::string::npos) {
            input_chain = true;
            if (line.find("policy drop") != std::string::npos) p.enabled = true;
            continue;
        }
        if (input_chain && (line.find(" drop") != std::string::npos || line.find(" reject") != std::string::npos ||
                            line.rfind("drop", 0) == 0 || line.find("\tdrop") != std::string::npos))
            p.enabled = true;
    }
    return p;
}

int UTL_fw_get_current_profile(FwProfile& profile, std::string* why)
{
    FwCommandRunner runner;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Copied under the lock and called outside it, so a run of up to kFwReadTimeout does not
        // block a thread installing another runner.
        runner = g_runner;
    }
    if (!runner) {
        if (why) *why = "no program runner";
        return 0;
    }
    std::string output;
    const int rc = runner({"nft", "list", "ruleset"}, output, kFwReadTimeout);
    if (rc != 0) {
        if (why) *why = output.empty() ? "nft failed" : output;
        return 0;
    }
    // Assigned only after a successful run; on failure the caller's profile keeps its old
    // contents.
    profile = UTL_fw_parse_ruleset(output);
    return 1;
}

int UTL_fw_is_port_enabled(const FwProfile* profile, int port, int, int* out)
{
    if (!profile || !out) return -1;
    *out = 0;
    std::istringstream in(profile->ruleset);
    std::string line;
    while (std::getline(in, line))
        if (rule_accepts_port(line, port)) {
            *out = 1;
            break;
        }
    return 0;
}

int UTL_fw_is_app_enabled(const FwProfile* profile, const std::string&, int* out)
{
    if (!profile || !out) return -1;
    *out = 0;
    return 0;
}

int UTL_fw_add_app(const FwProfile*, const std::string&, const std::string&, std::string* why)
{
    if (why) *why = kFwReadOnlyText;
    return -1;
}

int UTL_fw_add_port(const FwProfile*, int, int, const std::string&, std::string* why)
{
    if (why) *why = kFwReadOnlyText;
    return -1;
}
