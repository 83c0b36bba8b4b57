#pragma once
// The POP3 maildrop index: one compact record per message (UID, size and
// where its name lies in one shared text), in ascending UID order, numbered
// from 1. It is built once per change of the maildrop folder and shared,
// read-only, by every POP3 session of that folder; a session keeps its own
// deletion marks beside it. The build lists the folder the way the message
// index does (mailbox/MessageIndex.h): only regular "*.eml" files, in UID
// order, files with an unusable or repeated UID given a fresh one and left
// out. It goes straight into this form (no listing maps), so a session
// keeps about 16 bytes plus its name per message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class AppCmdProcessor;

struct Pop3Drop {
    struct Message {                 // 16 bytes
        std::uint64_t uid = 0;
        std::int64_t size = 0;       // bytes (0 when unknown)
    };
    std::vector<std::string> folders;    // the real folders listed
    std::vector<Message> messages;       // message number n is messages[n - 1]
    // Every file name, in message order, one after the other; a name that
    // ends in ".eml" is kept without it. name_end[i] is where the name of
    // messages[i] ends, with kDropped set when ".eml" was left off.
    std::string names;
    std::vector<std::uint32_t> name_end;
    static constexpr std::uint32_t kDropped = 0x80000000u;
    // The folder of each message, when more than one folder was listed.
    std::vector<std::uint16_t> folder_of;

    std::int32_t count() const { return static_cast<std::int32_t>(messages.size()); }
    // The message of number `n`, or null.
    const Message* at(std::int32_t n) const
    {
        return n >= 1 && n <= count() ? &messages[static_cast<std::size_t>(n - 1)] : nullptr;
    }
    std::string path(const Message& m) const;
    std::string name(const Message& m) const;
    // The UID field as the file name writes it.
    std::string uid_text(const Message& m) const;
};

// The maildrop of the session's current folder: the shared index when the
// folder has not changed since it was built, else a new one (repairing
// names as the listing requires). Null when the session is stopping.
std::shared_ptr<const Pop3Drop> APP_pop3_drop(AppCmdProcessor& session);

// The message number written exactly as "%d" in `text`, or 0.
std::int32_t APP_pop3_number(const Pop3Drop& drop, std::string_view text);
