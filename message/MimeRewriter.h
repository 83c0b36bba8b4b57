#pragma once
// The MIME rewriter: cuts a message into its MIME parts, works on each part
// and joins the parts again. Filter rules use it to put a text at the
// beginning or the end of every text part, to replace attachments whose file
// extension or file name is on a list by a short notice, and to list the
// decoded texts and attachment names of a message.
//
// Changed messages go to "<message>.tmp" beside the stored one; the filter-
// rule engine puts that file in the message's place. A changed text part is
// always written back as UTF-8 in base64. Everything outside the changed
// parts (preambles, delimiters, epilogues, other parts) stays byte for byte.
//
// Limits: a part body is decoded into, and a changed part re-encoded from, a
// work buffer of UTL_EMAIL_MIME_WORK_BUFFER bytes; one level holds at most
// 1024 entries; parts nested deeper than UTL_EMAIL_MAX_MIME_DEPTH levels are
// left alone. Messages are read by length and whole, or not rewritten at all.
//
// Every refusal inside the rewriter fails the whole call with result 0 and no
// temporary file: the stored message is never changed by a failure. Each
// call builds its own buffers, so calls on different threads share nothing.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Text.h"

inline constexpr std::size_t UTL_EMAIL_MIME_WORK_BUFFER = 168'000;

// Modes of UTL_email_patch_mime_parts.
inline constexpr int UTL_MIME_INSERT_TEXT = 0;        // text at the beginning of each text part
inline constexpr int UTL_MIME_APPEND_TEXT = 1;        // text at the end of each text part
inline constexpr int UTL_MIME_REMOVE_BY_EXTENSION = 2; // comma-separated extensions, no dot
inline constexpr int UTL_MIME_LIST = 3;               // list texts and attachment names
inline constexpr int UTL_MIME_REMOVE_BY_NAME = 4;     // comma-separated file names

// The notice that takes the place of a removed attachment, byte for byte.
inline constexpr std::string_view UTL_EMAIL_ATTACHMENT_REMOVED_NOTICE =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Disposition: attachment; filename=\"AttachmentRemoved.txt\"\r\n\r\n"
    "The attachment is removed by server due to violation of server filtering policy\r\n";

// A table of at most 1024 byte strings with a lock of its own (no other
// object shares it); every operation holds the lock for its whole duration.
// A refusal is reported as false (or nothing), never thrown.
class LockedLineBuffer {
public:
    static constexpr int kMaxEntries = 1024;
    static constexpr std::size_t kMaxEntryBytes = 0x10000000;  // 268,435,456

    LockedLineBuffer() = default;
    LockedLineBuffer(const LockedLineBuffer&) = delete;
    LockedLineBuffer& operator=(const LockedLineBuffer&) = delete;
    ~LockedLineBuffer() { Clear(); }

    // Appends a copy. False when 1024 entries are held, the text is longer
    // than kMaxEntryBytes, or memory runs out.
    bool Add(std::string_view text);
    // Replaces entry `index` by a copy. False for a negative index, one of
    // 1024 or more, one above count - 1 (index 0 is accepted even when the
    // buffer is empty), and for the texts Add refuses.
    bool SetAt(int index, std::string_view text);
    // A copy of entry `index`; nothing for a negative index, one of 1024 or
    // more, or one above count - 1. Index 0 always answers (empty when unset).
    std::optional<std::string> GetAt(int index) const;
    int GetCount() const;
    // Frees every entry; the count becomes 0.
    void Clear();

private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::string> slots_;  // slot 0 may exist while the count is 0
    int count_ = 0;
};

// Splits a multipart body. `delimiter` is "--" and the boundary (CR LF is
// appended here). The closing delimiter (delimiter "--" CR LF, else delimiter
// "--") and everything after it go to `tail`; `body` is cut back to the text
// before it. Then entry 0 is the text before the first delimiter line and
// each following entry the stretch up to the next delimiter line (keeping the
// line break before it). 1 when split; 0 when an argument is missing or
// empty, no closing delimiter is found, or an entry cannot be added.
int UTL_email_split_multipart_body(std::string delimiter, std::string* body,
                                   LockedLineBuffer* buffer, std::string* tail);

// Sets the value after the first "charset=" (any case) of an HTML text to
// `charset`. The old value ends at the first double quote, blank, ">" or ";"
// among the 16 characters after "charset="; a quoted value ("charset=\"x\"")
// is replaced inside its quotes. 1 when the text holds "charset=" (also when
// no end was found and the text is left unchanged); 0 when it does not, or on
// failure.
int UTL_email_patch_body_text_helper_process_block_modify_charset_tag(std::string* html,
                                                                       const std::string& charset);

// The recursive rewriter. `header` is the header block of the message or
// part, `body` the text holding the parts (whole message or part, header
// included). `output` is appended to. `text` is the mode's text or list.
// `texts` and `names` (may be null) receive, in modes 2 to 4, the decoded
// texts of the text parts and, in mode 3, the attachment file names. With
// `raw` 1 part bodies are taken as stored, without transfer decoding.
// 1 when at least one part was changed and the output was built; else 0
// (mode 3 always gives 0: its results are the lists).
int UTL_email_patch_mime_parts(const std::string& header, const std::string& body,
                               std::string* output, const std::string& text, int mode,
                               StringArray* texts, StringArray* names, int raw);

// Puts `text` at the beginning (mode 0) or end (mode 1) of every text part of
// the stored message and writes the result to "<path>.tmp" (path into
// `tmp_path`). 1 when the changed message was written.
int UTL_email_patch_body_text(const std::string& path, const std::string& text, int mode,
                              std::string& tmp_path);

// Replaces the attachments whose extension (mode 2) or file name (mode 4),
// compared without regard to case, is in the comma-separated `list` by the
// removal notice and writes the result to "<path>.tmp" (path into
// `tmp_path`). 1 when the changed message was written.
int UTL_email_remove_attachments(const std::string& path, const std::string& list,
                                 std::string& tmp_path, int mode);

// Appends the texts of the message's text parts (as stored with `raw` 1,
// transfer-decoded otherwise) to `texts` and its attachment file names to
// `names`. 1 when the message was read and walked to its end; 0 when it
// cannot be read whole, has no header, a list is missing, or the walk was
// refused (what was listed before the refusal stays in the lists).
int UTL_email_list_attachments(const std::string& path, StringArray* texts, StringArray* names,
                               int raw);
