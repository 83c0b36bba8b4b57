#pragma once
// The POP3 maildrop index: one compact record per message (UID, size and
// where its name lies in one shared text), in ascending UID order, numbered
// from 1. It is built once per change of the maildrop folder and shared,
// read-only, by every POP3 session of that folder; a session keeps its own
// deletion marks beside it. The build lists the folder the way the message
// index does (mailbox/MessageIndex.h): only regular "*.eml" files, in UID
// order, files with an unusable or repeated UID given a fresh one and left
// out. It goes straight into this form (no listing maps), so a session
// keeps 16 bytes plus its name per message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class AppCmdProcessor;

struct Pop3Drop {
    struct Message {                 // 16 bytes
        std::uint64_t uid = 0;
        std::uint32_t size = 0;      // bytes; kLarge: see `large`
        // Where the message's name ends in `names`, with kDropped set when
        // ".eml" was left off (the name begins where the one before ends).
        std::uint32_t name_end = 0;
    };
    static constexpr std::uint32_t kLarge = 0xFFFFFFFFu;
    static constexpr std::uint32_t kDropped = 0x80000000u;
    std::vector<std::string> folders;    // the real folders listed
    std::vector<Message> messages;       // message number n is messages[n - 1]
    std::string names;                   // every file name, in message order
    // The sizes from 4 GiB - 1 up: (message index, size), in message order.
    std::vector<std::pair<std::uint32_t, std::int64_t>> large;
    // The folder of each message, when more than one folder was listed.
    std::vector<std::uint16_t> folder_of;

    std::int32_t count() const { return static_cast<std::int32_t>(messages.size()); }
    // The message of number `n`, or null.
    const Message* at(std::int32_t n) const
    {
        return n >= 1 && n <= count() ? &messages[static_cast<std::size_t>(n - 1)] : nullptr;
    }
    std::int64_t size(const Message& m) const;  // bytes (0 when unknown)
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
