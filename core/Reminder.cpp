// Message boxes of processes without a window: the reminder line on standard
// error and the yes/no question answered only from a terminal.
#include "core/Reminder.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

// Both functions build their whole line in memory and send it to stderr in one write; the question
// then reads its reply straight from the given descriptor.
void APP_show_reminder(std::string_view text)
{
    // Exactly one line feed ends the output: "Done\n \n" prints as "Reminder: Done\n".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::string line = "Reminder: ";
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool APP_ask_yes_no(std::string_view question, int in_fd)
{
    // Tested before prompting, so a non-terminal sees no question and is never read.
    if (!::isatty(in_fd))
        return false;
    std::string prompt = "Reminder: ";
    prompt.append(question);
    prompt += " [y/N] ";
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    std::string answer;
    char c;
    // Single-byte reads consume nothing past the newline; at 64 bytes reading stops and the rest
    // stays unread.
    while (answer.size() < 64) {
        ssize_t n = ::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        answer += c;
    }
    // " YES\r" becomes "yes"; an all-blank answer finds no position and counts as No.
    size_t b = answer.find_first_not_of(" \t\r");
    size_t e = answer.find_last_not_of(" \t\r");
    answer = b == std::string::npos ? std::string() : answer.substr(b, e - b + 1);
    for (char& ch : answer)
        ch = static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
    return answer == "y" || answer == "yes";
}
