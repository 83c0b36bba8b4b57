#pragma once
// Header rewrites of stored messages, for the filter-rule actions.
//
// None of these routines touches the stored message. Each writes the changed
// message to a temporary file beside it and hands that path back; the
// filter-rule engine then puts the temporary file in the message's place.
//   - UTL_email_insert_header   writes <message>`.tmp (with the backquote);
//   - UTL_email_tag_subject     writes <message>.tmp;
//   - UTL_email_strip_spam_tags writes <message>.tmp.
// The temporary file carries the message's modification time (its creation
// time), so the move keeps it.
//
// Messages are read by length (a NUL byte is data) and must be read whole: a
// message that cannot be read completely is refused (result 0), never
// rewritten from a truncated copy. All three work on the raw header lines,
// not on EmailHeaders. Paths are UTF-8. No locks: each call reads one message
// and writes its own temporary file.

#include <cstdint>
#include <string>
#include <string_view>

// Largest message UTL_email_insert_header copies (bytes); a longer one is
// refused.
inline constexpr std::uint64_t UTL_EMAIL_INSERT_HEADER_MAX_BYTES = 100'000'000;

// Reads the message at `path` whole: `whole` receives every byte of the file,
// `header` its beginning up to and including the first CR LF CR LF (the whole
// file when it has no blank line). 1 only when the file could be read and the
// bytes read are exactly the file's size (at most `limit` bytes); otherwise 0
// with both outputs emptied. Shared by the header and MIME rewriters.
int UTL_email_read_whole_message(const std::string& path, std::string& header, std::string& whole,
                                 std::uint64_t limit = UINT64_MAX);

// Writes a rewritten message to its temporary file `tmp_path` (whole, through
// the file writer) and gives it the modification time of `message_path`, which
// stands for the message's creation time. 1 written, 0 failed.
int UTL_email_write_temporary_copy(std::string_view data, const std::string& tmp_path,
                                   const std::string& message_path);

// Puts `header_line` (one complete ASCII field with its CR LF) in front of the
// message and writes the result to "<path>`.tmp", whose path goes to
// `tmp_path`. 1 when written; 0 when the message does not exist or cannot be
// read whole (or is longer than UTL_EMAIL_INSERT_HEADER_MAX_BYTES), the line
// is empty or holds a byte of 0x80 or more, or the write fails.
int UTL_email_insert_header(const std::string& path, const std::string& header_line,
                            std::string& tmp_path);

// Puts "<tag> " in front of the Subject and writes the message to
// "<path>.tmp" (path into `tmp_path`). The Subject line becomes the tag as one
// UTF-8 base64 encoded word, followed by the old Subject text (encoded words
// decoded) re-encoded as folded UTF-8 base64 words of 20 UTF-16 code units
// each (10 once a piece of 20 would pass 60 base64 characters), always cut on
// code-point boundaries; the old folded Subject lines are replaced. A raw
// 8-bit Subject keeps its bytes on the folded lines after the tag. 0 when the
// message cannot be read whole, has no Subject line, or the tag with its
// blank is 64 bytes or longer; the temporary file is then removed.
int UTL_email_tag_subject(const std::string& path, const std::string& tag, std::string& tmp_path);

// Removes every occurrence of "Spam-Non-RFC822-Header", "Spamhaus-PBL",
// "Spamhaus-XBL", "Spamhaus-CSS", "Spamhaus-SBL", "Spam-Invalid-EHLO-Name" and
// "Spam-NO-EHLO-Name" (case-sensitive; the blanks after them stay) from the
// Subject line and writes the message to "<path>.tmp" (path into
// `tmp_path`). Folded Subject lines are kept as they stand. 0 when the
// message cannot be read whole, has no Subject line or no body; the
// temporary file is then removed.
int UTL_email_strip_spam_tags(const std::string& path, std::string& tmp_path);
