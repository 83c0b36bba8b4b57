/*
 * Turns a relative name into an on-disk path and refuses it unless the result stays under its
 * base. safe_path_join runs the stages in order: a lexical check, a look-up of each component's
 * spelling, then a containment check. That last check first tries a cheap lstat walk over the
 * added components and, when this settles nothing, resolves base and result from the root. No
 * state is kept between calls, so an answer describes the file system as it was during the call.
 */
#include "platform/PathResolver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/CaseFold.h"

namespace fs = std::filesystem;

namespace qor {

namespace {

// Empty parts are kept, which is how the safety check notices stray slashes: "a//b" gives "a", "",
// "b" and "a/" gives "a", "". The views point into `rel` and must not outlive its text.
std::vector<std::string_view> split_components(std::string_view rel) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        parts.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                          : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// lstat does not follow the link, so a dangling link counts as an existing entry.
bool lexists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Resolves symbolic links in the existing leading part of an absolute path and
// normalises the rest lexically. Returns nullopt for a dangling link or a
// link loop.
std::optional<fs::path> resolve_existing(const fs::path& abs) {
    fs::path cur = "/";
    bool existing = true;
    for (const auto& comp : abs.relative_path()) {
        // A trailing slash yields an empty last component; kept, it would stop "/data/a/" from
        // matching as the base of "/data/a/b".
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // Links before this point are already replaced by their targets, so ".." climbs from
            // the target: with /a/l linking to /b/c, "/a/l/../x" becomes "/b/x". At the root it
            // stays at the root.
            cur = cur.parent_path();
            continue;
        }
        fs::path next = cur / comp;
        if (existing) {
            std::error_code ec;
            const auto st = fs::symlink_status(next, ec);
            if (ec || !fs::exists(st)) {
                existing = false;
            } else if (fs::is_symlink(st)) {
                fs::path target = fs::canonical(next, ec);
                if (ec) return std::nullopt;  // dangling or looping link
                next = target;
            }
        }
        cur = next;
    }
    return cur;
}

}  // namespace

bool path_component_is_safe(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char ch : name) {
        // Where plain char is signed, UTF-8 bytes from 0x80 up would be negative and be refused as
        // control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool relative_path_is_safe(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (const auto comp : split_components(rel))
        if (!path_component_is_safe(comp)) return false;
    return true;
}

std::optional<std::string> find_component_ci(const std::string& dir, std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name == "." || name == "..") return std::string(name);
    // An exact hit also spares reading the whole folder.
    if (lexists(join(dir, name))) return std::string(name);

    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
    if (!d) return std::nullopt;
    const std::string folded = casefold(name);
    std::optional<std::string> best;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        // readdir returns entries in no fixed order, so the smallest match is kept: for "inbox",
        // "INBOX" beats "Inbox" because 'N' sorts before 'n'.
        if (casefold(entry) == folded && (!best || entry < *best)) best = std::string(entry);
    }
    return best;
}

std::string resolve_path_ci(const std::string& base, std::string_view rel) {
    std::string cur = base;
    bool existing = true;
    for (const auto comp : split_components(rel)) {
        if (comp.empty()) continue;
        if (existing) {
            if (auto found = find_component_ci(cur, comp)) {
                cur = join(cur, *found);
                continue;
            }
            // From here on components are appended as given: with only "bob" on disk, "Bob/New/x"
            // becomes "bob/New/x" below the base.
            existing = false;  // nothing below a missing folder can exist
        }
        cur = join(cur, comp);
    }
    return cur;
}

bool path_is_under(const std::string& base, const std::string& path) {
    std::error_code ec;
    const fs::path abs_base = fs::absolute(base, ec);
    if (ec) return false;
    const fs::path abs_path = fs::absolute(path, ec);
    if (ec) return false;
    const auto rb = resolve_existing(abs_base);
    const auto rp = resolve_existing(abs_path);
    if (!rb || !rp) return false;
    // Compare whole components so "/data/ab" is not taken to lie under "/data/a".
    auto b = rb->begin(), p = rp->begin();
    for (; b != rb->end(); ++b, ++p) {
        if (p == rp->end() || *b != *p) return false;
    }
    return true;
}

namespace {

// True when every component `resolved` adds to `base` exists and none is a
// symbolic link: the path then lies under the base whatever the base's own
// links are (the components hold no "..": relative_path_is_safe), which
// spares resolving both from the root. False: judge the slow way.
bool plainly_under(const std::string& base, const std::string& resolved) {
    // Needs a strictly longer path, which also keeps the read of resolved[at] in range; the base
    // itself is left to path_is_under.
    if (base.empty() || resolved.size() <= base.size() || resolved.compare(0, base.size(), base) != 0) return false;
    std::size_t at = base.size();
    if (base.back() != '/') {
        if (resolved[at] != '/') return false;
        ++at;
    }
    while (at < resolved.size()) {
        std::size_t slash = resolved.find('/', at);
        if (slash == std::string::npos) slash = resolved.size();
        struct stat st;
        // Tests each longer prefix in turn: for base "/m" and "/m/a/b" it checks "/m/a", then
        // "/m/a/b". A file yet to be created therefore ends in false and takes the slow way.
        if (::lstat(resolved.substr(0, slash).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> safe_path_join(const std::string& base, std::string_view rel) {
    // Must come first: plainly_under compares text and would accept a ".." component as an
    // ordinary existing folder.
    if (!relative_path_is_safe(rel)) return std::nullopt;
    std::string resolved = resolve_path_ci(base, rel);
    if (!plainly_under(base, resolved) && !path_is_under(base, resolved)) return std::nullopt;
    return resolved;
}

}  // namespace qor
