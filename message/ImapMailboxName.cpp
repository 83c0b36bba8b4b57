/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 of IMAP, checks them, and turns them
 * into folder paths. Decoding and encoding are separate steps: the check and both path lookups
 * take the name as it stands, so an encoded name must be decoded before it reaches them. Both
 * lookups refuse a name that fails the check, then settle the spelling of INBOX, and only then
 * build a path. One joins the name to a given root folder, the other hands it to the mount mapper.
 * Nothing is shared between calls.
 */
#include "message/ImapMailboxName.h"

#include <cstdint>
#include <vector>

#include "platform/CaseFold.h"
#include "platform/PathResolver.h"
#include "platform/Utf16.h"
#include "message/MountMap.h"

namespace {

// The last character is "," where ordinary base64 has "/", because "/" separates the levels of a
// mailbox name.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Gives -1 for a character outside the alphabet. That includes "-", which is how the decoder's
// loop stops at the end of a run.
int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
void append_utf16(std::string& out, const std::vector<std::uint16_t>& units)
{
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            // The extra ++i skips the low half, which would otherwise be written again as a
            // replacement character.
            qor::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            qor::utf8_append(out, qor::kReplacementChar);
        } else {
            qor::utf8_append(out, u);
        }
    }
}

// "&" + modified base64 of the UTF-16BE form of the code points + "-".
void flush_run(std::string& out, std::vector<char32_t>& run)
{
    // An empty run writes nothing, so encode_level may call this before every printable character.
    if (run.empty()) return;
    std::vector<std::uint8_t> bytes;
    for (char32_t cp : run) {
        auto put = [&](std::uint16_t u) {
            bytes.push_back(static_cast<std::uint8_t>(u >> 8));
            bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        };
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            put(static_cast<std::uint16_t>(cp));
        }
    }
    out += '&';
    std::uint32_t acc = 0;
    int nbits = 0;
    // Old bits stay in acc above the lowest nbits, and the 0x3F mask keeps them out of the digit.
    // U+00E9 is the bytes 00 E9: digits 0 and 14, then four bits 1001 padded to 36, which gives
    // "&AOk-".
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        nbits += 8;
        while (nbits >= 6) {
            nbits -= 6;
            out += kB64[(acc >> nbits) & 0x3F];
        }
    }
    if (nbits > 0) out += kB64[(acc << (6 - nbits)) & 0x3F];  // zero-padded, no "="
    out += '-';
    run.clear();
}

void encode_level(std::string& out, std::string_view level)
{
    if (!UTL_str_has_8bit_chars(level)) {
        for (char c : level) {
            if (c == '&')
                out += "&-";
            else
                out += c;
        }
        return;
    }
    // Neighbouring characters outside printable ASCII gather in one run. The run is flushed before
    // the next printable one to keep the order, so "aéb" becomes "a&AOk-b".
    std::vector<char32_t> run;
    for (std::size_t i = 0; i < level.size();) {
        std::size_t len = 1;
        const char32_t cp = qor::utf8_decode(level, i, len);
        i += len;
        if (cp >= 0x20 && cp <= 0x7E) {
            flush_run(out, run);
            if (cp == '&')
                out += "&-";
            else
                out += static_cast<char>(cp);
        } else {
            run.push_back(cp);
        }
    }
    // Writes the run of a level that ends in encoded characters.
    flush_run(out, run);
}

bool has_bad_char(std::string_view s)
{
    // The unsigned type matters: with a signed char, UTF-8 bytes of 0x80 and above would compare
    // below 0x20 and be refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == '\\') return true;
    return false;
}

}  // namespace

// Copies text outside "&" runs as it is and turns each run's digits into UTF-16 units. As `name`
// is a copy and `out` is set last, a caller may pass the same string for both.
void UTL_imap_decode_mutf7(std::string& out, std::string name)
{
    std::string result;
    std::size_t i = 0;
    const std::size_t n = name.size();
    while (i < n) {
        const char c = name[i];
        if (c != '&') {
            result += c;
            ++i;
            continue;
        }
        ++i;
        if (i < n && name[i] == '-') {
            result += '&';
            ++i;
            continue;
        }
        std::vector<std::uint16_t> units;
        std::uint32_t acc = 0;
        int nbits = 0;
        const std::size_t start = i;
        while (i < n && b64_value(name[i]) >= 0) {
            acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(name[i]));
            nbits += 6;
            // Each digit adds six bits, and a unit leaves as soon as 16 are there. For "&AOk-" the
            // third digit makes 18 bits: the upper 16 are 00E9 and two zero bits remain.
            if (nbits >= 16) {
                nbits -= 16;
                units.push_back(static_cast<std::uint16_t>((acc >> nbits) & 0xFFFF));
            }
            ++i;
        }
        const bool closed = i < n && name[i] == '-';
        if (closed) ++i;
        if (i - start == 0 || (units.empty() && !closed)) {
            result += '&';  // an "&" that begins no run stands for itself
            continue;
        }
        append_utf16(result, units);
        // Left-over bits must be fewer than six and zero; anything else was
        // a cut-off code unit.
        if (nbits >= 6 || (acc & ((1u << nbits) - 1)) != 0) qor::utf8_append(result, qor::kReplacementChar);
    }
    // Bytes outside the runs were copied unchecked, so the whole result is sanitized.
    out = qor::utf8_sanitize(result);
}

// Encodes level by level and drops empty levels, so leading, trailing and doubled slashes vanish:
// "/a//b/" gives "a/b".
void UTL_imap_encode_mutf7(std::string& out, std::string utf8_path)
{
    std::string result;
    std::size_t pos = 0;
    while (pos <= utf8_path.size()) {
        std::size_t slash = utf8_path.find('/', pos);
        if (slash == std::string::npos) slash = utf8_path.size();
        const std::string_view level = std::string_view(utf8_path).substr(pos, slash - pos);
        pos = slash + 1;
        if (level.empty()) continue;
        if (!result.empty()) result += '/';
        encode_level(result, level);
    }
    out = std::move(result);
}

// One leading "/" is allowed and not counted as part of the name, so "/" alone is refused as
// empty. Returns 1 for a usable name, else 0.
int UTL_imap_check_mailbox_name(std::string_view name)
{
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty() || has_bad_char(name)) return 0;
    return qor::relative_path_is_safe(name) ? 1 : 0;
}

// Only the first level is compared, without regard to ASCII case: "/inbox/Work" gives
// "/INBOX/Work", while "Work/inbox" stays as it is. A leading "/" is kept.
std::string UTL_imap_canonical_mailbox_name(std::string_view name)
{
    const std::size_t lead = (!name.empty() && name.front() == '/') ? 1 : 0;
    const std::size_t end = name.find('/', lead);
    const std::string_view first = name.substr(lead, end == std::string_view::npos ? end : end - lead);
    std::string out(name);
    if (qor::ascii_iequal(first, "INBOX")) out.replace(lead, 5, "INBOX");
    return out;
}

// Returns 0 with `out` untouched for an empty root, a refused name or a failed join.
int UTL_imap_mailbox_to_folder(const std::string& folders_root, std::string_view name, std::string& out)
{
    if (folders_root.empty() || !UTL_imap_check_mailbox_name(name)) return 0;
    std::string rel = UTL_imap_canonical_mailbox_name(name);
    // The name is joined as a path relative to the root, so its leading "/" has to go.
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    auto path = qor::safe_path_join(folders_root, rel);
    if (!path) return 0;
    out = std::move(*path);
    return 1;
}

int UTL_imap_resolve_mailbox_path(std::string& name, std::string& virtual_path,
                                  const qor::TextMap& mounts, StringArray& real_folders,
                                  const int* stopping, int wipe)
{
    // Tested before anything is changed, so a stop leaves `name` and the outputs as they were.
    if (stopping && *stopping == 1) return 0;
    // Quotes go first, so that the check and the lookup see the bare name.
    UTL_str_strip_quotes_a(name);
    if (!UTL_imap_check_mailbox_name(name)) return 0;
    virtual_path = UTL_imap_canonical_mailbox_name(name);
    // front() needs a non-empty string, which the check above ensures. The mapper is given a path
    // that begins with "/".
    if (virtual_path.front() != '/') virtual_path.insert(0, "/");

    // The session engine's mapper: longest mounted prefix, every mapped path
    // resolved and kept under its mount folder, the NULL folder in wipe mode.
    return UTL_vfs_map_to_real_paths(virtual_path, mounts, real_folders, wipe);
}
