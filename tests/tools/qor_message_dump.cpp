// qor_message_dump: prints what the message routines make of a stored
// message, as one JSON object, for the end-to-end comparison with another
// mail parser.
//
//   qor_message_dump <message file>
//
// Fields: "subject" and "date_text" (the decoded header values), "date" (the
// instant of the Date field in Unix seconds, or null), "envelope" (the IMAP
// ENVELOPE in UTF-8 mode), "bodystructure" (BODYSTRUCTURE, UTF-8 mode) and
// "parts": the leaf parts in walking order, each with "type" (lower-cased
// media type), "filename" (from Content-Disposition, else the Content-Type
// name) and "body" (the part's body, hex). Exit status 0, or 1 with a message.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/Text.h"
#include "message/Headers.h"
#include "message/ImapFetchViews.h"
#include "message/MailDate.h"
#include "message/MimeParams.h"

namespace {

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(std::string_view bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string field(const EmailHeaders& h, const char* name)
{
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Walks an entity: header [0, header_end), body from body_begin.
void walk(std::string_view text, std::size_t header_end, std::size_t body_begin, int depth, std::string& parts)
{
    EmailHeaders h;
    UTL_email_parse_email_headers(text.substr(0, header_end), &h, 1);
    const MimeParameters ct = UTL_email_parse_mime_parameters(field(h, "CONTENT-TYPE"));
    std::string type = lower(ct.type);
    if (type.empty() || type.find('/') == std::string::npos) type = "text/plain";
    const std::string_view body = body_begin <= text.size() ? text.substr(body_begin) : std::string_view();
    std::string boundary;
    if (depth < UTL_EMAIL_MAX_MIME_DEPTH && type.starts_with("multipart/") &&
        UTL_email_get_boundary_from_content_type(&h, &boundary)) {
        std::vector<MimePartRange> ranges;
        if (UTL_email_split_multipart(text, body_begin, boundary, &ranges)) {
            for (const MimePartRange& r : ranges) {
                const std::string_view sub = text.substr(r.begin, r.end - r.begin);
                walk(sub, r.header_end - r.begin, r.body_begin - r.begin, depth + 1, parts);
            }
            return;
        }
    }
    if (depth < UTL_EMAIL_MAX_MIME_DEPTH && type == "message/rfc822") {
        const std::size_t blank = body.find("\r\n\r\n");
        if (blank != std::string_view::npos) {
            walk(body, blank, blank + 4, depth + 1, parts);
            return;
        }
    }
    std::string filename;
    UTL_email_get_filename_from_content_disposition(field(h, "CONTENT-DISPOSITION"), &filename);
    if (filename.empty()) UTL_email_get_filename_from_content_type(field(h, "CONTENT-TYPE"), &filename);
    if (!parts.empty()) parts += ", ";
    parts += "{\"type\": " + json_string(type) + ", \"filename\": " + json_string(filename) +
             ", \"body\": " + json_string(hex(body)) + "}";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: qor_message_dump <message file>\n";
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string msg((std::istreambuf_iterator<char>(in)), {});
    UTL_email_init_text_headers();

    const std::size_t blank = msg.find("\r\n\r\n");
    const std::size_t header_end = blank == std::string::npos ? msg.size() : blank;
    const std::size_t body_begin = blank == std::string::npos ? msg.size() : blank + 4;
    const std::string header = msg.substr(0, blank == std::string::npos ? msg.size() : blank + 4);

    EmailHeaders h;
    UTL_email_parse_email_headers(header, &h, 1);
    std::string date = "null";
    FileTime when;
    if (h.count("DATE") && UTL_email_parse_date_time(&when, h["DATE"]) == 1)
        date = std::to_string(std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());

    std::string envelope;
    UTL_imap_build_envelope(header, &envelope, 0, 1);
    std::string structure;
    UTL_imap_build_bodystructure(&h, msg, &structure, 1, 1);
    std::string parts;
    walk(msg, header_end, body_begin, 0, parts);

    std::cout << "{\"subject\": " << (h.count("SUBJECT") ? json_string(h["SUBJECT"]) : "null")
              << ", \"date_text\": " << (h.count("DATE") ? json_string(h["DATE"]) : "null")
              << ", \"date\": " << date << ", \"envelope\": " << json_string(envelope)
              << ", \"bodystructure\": " << json_string(UTL_str_trim_a(structure)) << ", \"parts\": [" << parts
              << "]}\n";
    return 0;
}
