/*
 * Turns an account's info.ini into a record of keys and values and back again. Loading parses the
 * file, fills in defaults and deciphers the shadow keys into clear ones that live only in memory;
 * writing enciphers them again and leaves the clear ones out. APP_update_user_ini joins the two
 * under one AccountLock, with the caller's change in between, and APP_take_next_uid is built on
 * it. The lock must be re-entrant, because the writer takes it again for the same path. A
 * thread-local flag tells the writer whether its record was read under that lock or may be older
 * than the file.
 */
#include "config/AccountRecord.h"

#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Trace.h"
#include "platform/CaseFold.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

// ---------------------------------------------------------------------------
// The per-account lock.
// ---------------------------------------------------------------------------

namespace qor {

// One slot per locked account: a re-entrant owner, a nesting depth and the
// folder descriptor that carries the flock while the depth is above 0.
struct AccountLock::Slot {
    // Recursive because APP_update_user_ini holds the lock while APP_write_user_ini takes it again
    // on the same thread; a plain mutex would deadlock there.
    std::recursive_mutex mutex;
    int depth = 0;  // guarded by `mutex`
    // -1 means that no descriptor is held, either because the lock is free or because the folder
    // could not be opened.
    int fd = -1;    // guarded by `mutex`
    // The registry key, kept here so that the destructor can find its entry without the original
    // path.
    std::string key;
};

namespace {

std::mutex& registry_mutex()
{
    static std::mutex m;
    return m;
}
// Holds weak pointers only, so the map does not keep a slot alive; the AccountLock objects that
// use a slot own it together. Access needs registry_mutex.
std::map<std::string, std::weak_ptr<AccountLock::Slot>>& registry()
{
    static std::map<std::string, std::weak_ptr<AccountLock::Slot>> r;
    return r;
}

// "/u/bob/info.ini" gives "/u/bob", "/info.ini" gives "/", and a bare "info.ini" gives ".", so the
// result can always be passed to open.
std::string parent_of(const std::string& path)
{
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos || pos == 0) return pos == 0 ? std::string("/") : std::string(".");
    return path.substr(0, pos);
}

}  // namespace

AccountLock::AccountLock(const std::string& ini_path)
{
    // Folded so that two spellings of one path share a slot; with separate slots, threads using
    // them would not exclude each other in this process.
    const std::string key = casefold(ini_path);
    {
        // This mutex covers only finding or making the slot and is released before the wait below.
        // Waiting with it held would stall the locks of all other accounts. The strong pointer
        // taken here keeps the slot alive during the wait.
        std::lock_guard<std::mutex> g(registry_mutex());
        auto& weak = registry()[key];
        slot_ = weak.lock();
        if (!slot_) {
            slot_ = std::make_shared<Slot>();
            slot_->key = key;
            weak = slot_;
        }
    }
    slot_->mutex.lock();
    // Only the outermost lock takes the flock. A nested one would open a second descriptor, and
    // flock treats that as a rival of the first even within one process, so the thread would wait
    // for itself.
    if (slot_->depth++ == 0) {
        // Across processes: an flock on the account's folder. A folder that
        // cannot be opened leaves only the in-process lock.
        int fd = ::open(parent_of(ini_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            // A signal can interrupt the wait, which is then started again.
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        slot_->fd = fd;
    }
}

AccountLock::~AccountLock()
{
    // Inner levels only lower the depth; the outermost gives up the flock. This happens before the
    // mutex is released, since depth and fd may be touched only under it.
    if (--slot_->depth == 0 && slot_->fd >= 0) {
        ::flock(slot_->fd, LOCK_UN);
        ::close(slot_->fd);
        slot_->fd = -1;
    }
    slot_->mutex.unlock();
    std::lock_guard<std::mutex> g(registry_mutex());
    auto it = registry().find(slot_->key);
    // The entry is looked up first because the key lives in the slot. Dropping the pointer under
    // the registry mutex makes the test below reliable: no other thread can fetch the slot between
    // the two steps.
    slot_.reset();
    // Forget the slot when no one else holds or waits on it.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

// Returns the digest as 32 lower-case hex digits, or an empty string when the digest cannot be
// computed.
std::string md5_hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace qor

// ---------------------------------------------------------------------------
// Defaults.
// ---------------------------------------------------------------------------

namespace {

// Set while APP_update_user_ini writes the record it read under the same
// lock: its UIDNEXT is authoritative (a wrap to 1 included).
thread_local bool t_record_read_under_lock = false;

// UIDNEXT never goes down: a record written from a copy read earlier (the
// console's, a session's) keeps the file's value when that is larger under
// the same UIDVALIDITY, so no UID handed out meanwhile can be given again.
void keep_larger_uidnext(const std::string& path, AccountRecord& r)
{
    // A record without UIDNEXT is left without one; the file's value is not brought in.
    auto it = r.find("UIDNEXT");
    if (it == r.end()) return;
    std::string text;
    if (UTL_fs_read_text_file_uncached(path, text) <= 0) return;
    std::string file_next, file_validity;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a line break, so it ends where the text ends. If a key occurs
        // twice, the later line counts.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 8) == "UIDNEXT=") file_next = UTL_str_trim_a(std::string(line.substr(8)));
        else if (line.substr(0, 12) == "UIDVALIDITY=") file_validity = UTL_str_trim_a(std::string(line.substr(12)));
        pos = end + 1;
    }
    // The whole text must be a number that fits 64 bits. Empty text, "12x" or an overflow counts
    // as 0 and so can never win the comparison.
    auto number = [](const std::string& t) {
        std::uint64_t v = 0;
        auto res = std::from_chars(t.data(), t.data() + t.size(), v);
        return res.ec == std::errc() && res.ptr == t.data() + t.size() ? v : 0;
    };
    auto v = r.find("UIDVALIDITY");
    const std::string validity = v == r.end() ? std::string() : UTL_str_trim_a(v->second);
    // Under a different UIDVALIDITY the two numbers belong to different numberings and cannot be
    // compared, so the record's own value stands.
    if (file_validity != validity) return;
    // With equal UIDVALIDITY, 40 in the record and 55 in the file gives 55; 60 in the record stays
    // 60.
    if (number(file_next) > number(UTL_str_trim_a(it->second))) it->second = file_next;
}

}  // namespace

namespace {

struct Default {
    const char* key;
    const char* value;
};

// What a new account gets.
constexpr Default kNewAccount[] = {
    {"ACCOUNTENABLED", "1"}, {"ACCOUNTFROMLDAP", "0"}, {"ALIAS", ""}, {"AUTHENTICATEWITH", "PASSWORD"},
    {"AUTOREPLY", ""}, {"AUTOREPLYENABLED", "0"}, {"BACKUPSENTENABLED", "1"}, {"BACKUPDELETEDENABLED", "0"},
    {"AUTOEXPUNGEENABLED", "0"}, {"BULKMODEENABLED", "0"}, {"CARDDAV_ACCESS_RANGE", "DOMAIN"}, {"CC_TO", ""},
    {"CC_TO_OUT", ""}, {"CERTIFICATESERIALNO", ""}, {"DELAYSENDENABLED", "0"}, {"DEPARTMENT", ""},
    {"DOMAIN", ""}, {"DOMAINADMIN", "0"}, {"EXPDATE", ""}, {"FULLNAME", ""}, {"GROUP", "STANDARD"},
    {"GROUPADMIN", "0"}, {"HTDIGEST", ""}, {"IMAPENABLED", "1"}, {"IMAP_LAST_ACCESSED_FROM", ""},
    {"IMAP_LAST_SEEN_ON", ""}, {"IMAP_REMOTE_WIPE_MODE", "0"}, {"INCLUDE_IN_ADDRESSBOOK_ENABLED", "1"},
    {"INTERNALONLYENABLED", "0"}, {"INTERNALONLY_INCLUDE_DOMAINS", ""}, {"ACCEPT_ONLY_FROM_MAILS", ""},
    {"MAILLIST", "0"}, {"MEMBEROFGROUPS", ""}, {"MEMBERS", ""}, {"PASSWORD", ""}, {"PASSWORD_LASTONE", ""},
    {"PASSWORD_LAST_UPDATED_ON", ""}, {"PASSWORD_RECOVERY_Q", ""}, {"PASSWORD_RECOVERY_A", ""},
    {"PASSWORD_RECOVERY_EMAIL", ""}, {"POP3ENABLED", "1"}, {"POP3_LAST_ACCESSED_FROM", ""},
    {"POP3_LAST_SEEN_ON", ""}, {"SMTPENABLED", "1"}, {"SMTP_LAST_ACCESSED_FROM", ""}, {"SMTP_LAST_SEEN_ON", ""},
    {"SMTP_SEND_AS_ENABLED", "0"}, {"SMTP_SEND_AS_WHOM", ""}, {"STRICT_FORWARD_ENABLED", "1"}, {"S_Y", ""},
    {"S_M", ""}, {"S_D", ""}, {"S_D_S_S_CONT", ""}, {"S_D_S_S_SIZE", ""}, {"TELNO", ""}, {"TITLE", ""},
    {"UIDNEXT", "1"}, {"UIDVALIDITY", "1"},
};

// Added on reading when the key is missing or its value is empty.
constexpr Default kReadMissingOrEmpty[] = {
    {"ACCOUNTENABLED", "1"}, {"ACCOUNTFROMLDAP", "0"}, {"AUTHENTICATEWITH", "PASSWORD"},
    {"AUTOREPLYENABLED", "0"}, {"BACKUPSENTENABLED", "1"}, {"BACKUPDELETEDENABLED", "0"},
    {"AUTOEXPUNGEENABLED", "0"}, {"BULKMODEENABLED", "0"}, {"DELAYSENDENABLED", "0"},
    {"INTERNALONLYENABLED", "0"}, {"S_D_S_S_CONT", "0"}, {"S_D_S_S_SIZE", "0"},
};

// Added on reading only when the key is missing.
constexpr Default kReadMissing[] = {
    {"ALIAS", ""}, {"AUTOREPLY", ""}, {"CARDDAV_ACCESS_RANGE", "DOMAIN"}, {"CERTIFICATESERIALNO", ""},
    {"HTDIGEST", ""}, {"HTDIGEST_CRO", ""}, {"HTDIGEST_CRW", ""}, {"IMAPCOMPMODE", "STANDARD"},
    {"IMAP_LAST_ACCESSED_FROM", ""}, {"IMAP_LAST_SEEN_ON", ""}, {"IMAP_REMOTE_WIPE_MODE", "0"},
    {"INCLUDE_IN_ADDRESSBOOK_ENABLED", "1"}, {"INTERNALONLY_INCLUDE_DOMAINS", ""},
    {"ACCEPT_ONLY_FROM_MAILS", ""}, {"LDAP_DN", ""}, {"MEMBEROFGROUPS", ""}, {"PASSWORD", ""},
    {"PASSWORD_LASTONE", ""}, {"PASSWORD_LAST_UPDATED_ON", ""}, {"PASSWORD_RECOVERY_Q", ""},
    {"PASSWORD_RECOVERY_A", ""}, {"PASSWORD_RECOVERY_EMAIL", ""}, {"POP3_LAST_ACCESSED_FROM", ""},
    {"POP3_LAST_SEEN_ON", ""}, {"SMTP_LAST_ACCESSED_FROM", ""}, {"SMTP_LAST_SEEN_ON", ""},
    {"SMTP_SEND_AS_ENABLED", "1"}, {"SMTP_SEND_AS_WHOM", ""}, {"STRICT_FORWARD_ENABLED", "1"},
    {"USER_COMMENT", ""},
};

// Keys never written: clear passwords and memory-only keys, and the four
// that are written last in their own forms.
bool is_unwritten_key(const std::string& key)
{
    static const char* const kSkip[] = {"CC_TO",         "CC_TO_OUT",   "AUTOREPLY",   "USER_COMMENT",
                                        "PASSWORD",      "PASSWORD_LAST", "CROPASSWORD", "CRWPASSWORD",
                                        "INIPATH",       "HOMEPATH",    "TRIGGER_REWRITE_INI"};
    for (const char* k : kSkip)
        if (key == k) return true;
    return false;
}

// Treats an empty value like a missing one, for keys where empty text is no usable setting.
bool missing_or_empty(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() || it->second.empty();
}

// Looks a key up without inserting it. Using [] instead would add empty keys to the record, and
// the writer would then store them.
std::string get(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// A plain value on one line: CR and LF become blanks.
std::string one_line(std::string v)
{
    // A line break left in a value would end its line in the file, and the rest would be read back
    // as a separate entry. A CR LF pair becomes two blanks.
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    return v;
}

// The list form: trimmed, every CR LF, CR and LF becomes ",".
std::string list_form(const std::string& value)
{
    std::string t = UTL_str_trim_w(value);
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r') {
            // Skips the LF of a CR LF pair, so that the pair gives one comma: "a\r\nb\nc" becomes
            // "a,b,c".
            if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
            out.push_back(',');
        } else if (t[i] == '\n') {
            out.push_back(',');
        } else {
            out.push_back(t[i]);
        }
    }
    return out;
}

// A missing shadow key leaves the clear key as it is, while an empty one sets the clear key to
// empty text.
void decipher_into(AccountRecord& r, const char* shadow_key, const char* clear_key)
{
    auto it = r.find(shadow_key);
    if (it == r.end()) return;
    if (it->second.empty()) {
        r[clear_key].clear();
        return;
    }
    std::string clear;
    if (APP_decrypt_password(it->second, &clear)) r[clear_key] = clear;
}

// Enciphers a clear password key into its shadow; an empty or missing clear
// text stores the empty shadow. With a name, also the digest line.
void encipher_from(AccountRecord& r, const char* clear_key, const char* shadow_key, const char* digest_key,
                   const std::string& name)
{
    const std::string clear = get(r, clear_key);
    if (clear.empty()) {
        r[shadow_key].clear();
        return;
    }
    std::string shadow;
    if (APP_encrypt_password(clear, &shadow)) r[shadow_key] = shadow;
    if (!name.empty()) {
        const std::string n = UTL_str_to_utf8(name);
        // The htdigest form user:realm:hash, with the hash taken over user:realm:password. For
        // "bob" the line is "bob:LUMO:" and 32 hex digits. The name must be the same in both
        // places, or the hash would not fit its line.
        r[digest_key] = n + ":LUMO:" + qor::md5_hex(n + ":LUMO:" + UTL_str_to_utf8(clear));
    }
}

void trace_failure(const char* routine)
{
    if (i_conf_debug_level.load() > 0) {
        std::string line = std::string("<TRACE> ") + routine + "()";
        UTL_log_write_trace(&line, -1, {}, 0);
    }
}

struct UtcDay {
    int year, month, day;
};
// UTC keeps the change of day independent of the machine's time zone. tm counts years from 1900
// and months from 0, so 125 and 0 become 2025 and 1.
UtcDay utc_today()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace

int APP_init_account_defaults(AccountRecord* record, std::string /*name*/)
{
    if (!record) return 0;
    try {
        // Overwrites the listed keys even where the record already has values, and leaves other
        // keys alone.
        for (const auto& d : kNewAccount) (*record)[d.key] = d.value;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Adds to the record given: keys that the file does not mention keep their earlier values, so a
// caller who wants only this account passes an empty record. Defaults are filled in even when the
// file cannot be read, which makes the return value the only sign that an account was loaded.
int APP_load_user_ini(std::string path, AccountRecord* record, int retry)
{
    if (path.empty() || !record) return 0;
    int result = 0;
    try {
        AccountRecord& r = *record;
        const UtcDay today = utc_today();

        std::string text;
        bool read = UTL_fs_read_text_file(path, text, 65536) > 0;
        // A file that exists but gave no text is tried again: once at once without retry, or up to
        // six times with half a second before each, about three seconds in all. Shutdown ends the
        // attempts early.
        if (!read && UTL_fs_file_exists(path)) {
            const int attempts = retry ? 6 : 1;
            for (int i = 0; i < attempts && !read && !i_quit.load(); ++i) {
                if (retry) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                read = UTL_fs_read_text_file(path, text, 65536) > 0;
            }
        }
        if (read) {
            for (const auto& e : qor::kvf_parse(text, qor::KeyValueFlavor::config)) {
                std::string key = UTL_str_trim_w(UTL_str_from_utf8(e.key));
                if (key.empty()) continue;
                // A key that comes up again replaces the value stored before it.
                r[key] = UTL_str_trim_w(UTL_str_from_utf8(e.value));
            }
            // Set only after the file's entries are in the record, so a record holding nothing but
            // defaults is not reported as loaded.
            result = 1;
        }

        // An empty ACCOUNTENABLED becomes "1" here. The second table tests only for presence,
        // because empty is a real value for its keys: an empty SMTP_SEND_AS_WHOM stays empty.
        for (const auto& d : kReadMissingOrEmpty)
            if (missing_or_empty(r, d.key)) r[d.key] = d.value;
        for (const auto& d : kReadMissing)
            if (!r.count(d.key)) r[d.key] = d.value;

        const std::string y = UTL_str_from_int_w(today.year), m = UTL_str_from_int_w(today.month),
                          dd = UTL_str_from_int_w(today.day);
        const std::string sd = get(r, "S_D");
        // A stored S_D of "14" read on the 15th zeroes both counters and moves the date to today.
        // This changes the record in memory; the file follows only when the record is written.
        if (!sd.empty() && sd != dd) {
            r["S_D_S_S_CONT"] = "0";
            r["S_D_S_S_SIZE"] = "0";
            r["S_Y"] = y;
            r["S_M"] = m;
            r["S_D"] = dd;
        }
        // Fills the date of a record that has none yet, without touching the counters.
        if (missing_or_empty(r, "S_Y")) r["S_Y"] = y;
        if (missing_or_empty(r, "S_M")) r["S_M"] = m;
        if (missing_or_empty(r, "S_D")) r["S_D"] = dd;

        // AUTOREPLY and USER_COMMENT are stored escaped on one line by APP_write_user_ini; this
        // brings back their original text.
        for (const char* k : {"USER_COMMENT", "LDAP_DN", "AUTOREPLY"}) {
            std::string& v = r[k];
            if (!v.empty()) UTL_str_ini_unescape(&v);
        }

        // When there is a shadow line, its clear text replaces any PASSWORD read from the file.
        // Without one, a clear PASSWORD line stays in force, and the next write stores it
        // enciphered.
        decipher_into(r, "PASSWORDSHADOW", "PASSWORD");
        decipher_into(r, "CROPASSWORDSHADOW", "CROPASSWORD");
        decipher_into(r, "CRWPASSWORDSHADOW", "CRWPASSWORD");
        // Has to come before the wipe check further down, which compares PASSWORD with
        // PASSWORD_LAST.
        decipher_into(r, "PASSWORD_LASTONE", "PASSWORD_LAST");
        if (!r.count("PASSWORD")) r["PASSWORD"] = "";

        // Group accounts cannot log in: these values override whatever the file says, and a later
        // write stores them.
        if (qor::ascii_iequal(get(r, "GROUP"), "GROUP_ACCOUNT")) {
            r["AUTHENTICATEWITH"] = "NOLOGIN";
            r["SMTPENABLED"] = "0";
            r["POP3ENABLED"] = "0";
            r["IMAPENABLED"] = "0";
        }
        if (get(r, "IMAP_REMOTE_WIPE_MODE") == "1") {
            const std::string last = get(r, "PASSWORD_LAST");
            // The wipe mode stands only while the password differs from a known earlier one. With
            // "new" now and "old" before it stays "1"; with equal passwords, or none recorded
            // before, it drops to "0".
            if (get(r, "PASSWORD") == last || last.empty()) r["IMAP_REMOTE_WIPE_MODE"] = "0";
        }
        // This mode needs both backups, so they are switched on over the stored settings.
        if (get(r, "IMAPCOMPMODE") == "MODE2") {
            r["BACKUPSENTENABLED"] = "1";
            r["BACKUPDELETEDENABLED"] = "1";
        }
    } catch (...) {
        trace_failure("APP_load_user_ini");
    }
    return result;
}

// Also changes the caller's record: the feature digest, the shadows and the digest lines are
// refreshed in it, and UIDNEXT may be raised. Nothing is written once shutdown has begun.
int APP_write_user_ini(std::string path, AccountRecord* record, std::string name)
{
    if (!record || path.empty() || i_quit.load()) return 0;
    try {
        AccountRecord& r = *record;
        // Taken before the file's UIDNEXT is read and held until the new text is written;
        // otherwise another writer could raise the number in between and have it overwritten.
        qor::AccountLock lock(path);
        // Skipped for a record read under this same lock, which is already current. There a
        // UIDNEXT that wrapped to 1 would otherwise be pushed back up to the file's larger number.
        if (!t_record_read_under_lock) keep_larger_uidnext(path, r);

        std::string feature;
        // The values are joined in this fixed order with no separators, and missing keys add
        // nothing. Changing the order would change the digest of accounts whose data stayed the
        // same.
        for (const char* k : {"FULLNAME", "DEPARTMENT", "TITLE", "TELNO", "CELLPHONE"})
            if (r.count(k)) feature += UTL_str_to_utf8(r[k]);
        std::string address;
        if (name.find('@') != std::string::npos)
            address = name;
        else if (!get(r, "DOMAIN").empty())
            address = name + "@" + get(r, "DOMAIN");
        else
            address = name + "@" + APP_config_value("SMTP_PRIMARY_DOMAIN");
        feature += UTL_str_to_utf8(address);
        r["FEATUREDIGEST"] = qor::md5_hex(feature);

        // Must run before the text is put together, because the loop below writes the shadow keys
        // from the record and skips the clear ones.
        encipher_from(r, "PASSWORD", "PASSWORDSHADOW", "HTDIGEST", name);
        encipher_from(r, "CROPASSWORD", "CROPASSWORDSHADOW", "HTDIGEST_CRO", name);
        encipher_from(r, "CRWPASSWORD", "CRWPASSWORDSHADOW", "HTDIGEST_CRW", name);
        const std::string last = get(r, "PASSWORD_LAST");
        // Unlike the three passwords above, an empty PASSWORD_LAST leaves the stored
        // PASSWORD_LASTONE untouched.
        if (!last.empty()) {
            std::string shadow;
            if (APP_encrypt_password(last, &shadow)) r["PASSWORD_LASTONE"] = shadow;
        }

        std::string text(qor::kUtf8NoBomHeader);
        text += "\r\n";
        for (const auto& [key, value] : r) {
            if (is_unwritten_key(key)) continue;
            // A key that could not be read back as itself is not written.
            if (key.empty() || key[0] == '#' || key.find_first_of("=\r\n") != std::string::npos) continue;
            text += UTL_str_to_utf8(key) + "=" + UTL_str_to_utf8(one_line(value)) + "\r\n";
        }
        for (const char* k : {"CC_TO", "CC_TO_OUT"})
            if (r.count(k)) text += std::string(k) + "=" + UTL_str_to_utf8(list_form(r[k])) + "\r\n";
        for (const char* k : {"AUTOREPLY", "USER_COMMENT"}) {
            if (!r.count(k)) continue;
            // Escapes a copy, so that the caller's record keeps its real line breaks.
            std::string v = r[k];
            UTL_str_ini_escape(v);
            text += std::string(k) + "=" + UTL_str_to_utf8(v) + "\r\n";
        }
        // The record holds the enciphered password and the digests: never
        // readable by others, whatever mode the file had (the service's
        // group keeps read access for the console).
        return UTL_fs_write_to_file(text, path, 0640) ? 1 : 0;
    } catch (...) {
        trace_failure("APP_write_user_ini");
        return 0;
    }
}

// Reads, changes and writes as one step under the lock. Without it, two updates could start from
// the same text and the later write would undo the earlier one. When the callback returns false
// nothing is written and the result is still 1.
int APP_update_user_ini(const std::string& path, const std::string& name,
                        const std::function<bool(AccountRecord&)>& change)
{
    if (path.empty()) return 0;
    try {
        qor::AccountLock lock(path);
        AccountRecord r;
        if (!APP_load_user_ini(path, &r, 1)) return 0;
        if (!change || !change(r)) return 1;
        // Sets the flag for the write only and puts back the earlier value on every way out, an
        // exception included. The member initializer runs before the constructor body, so "before"
        // holds the old value.
        struct Fresh {
            bool before = t_record_read_under_lock;
            Fresh() { t_record_read_under_lock = true; }
            ~Fresh() { t_record_read_under_lock = before; }
        } fresh;
        return APP_write_user_ini(path, &r, name);
    } catch (...) {
        return 0;
    }
}

// Hands out the current UIDNEXT and stores the one after it: with 41 in the file the caller gets
// 41 and the file then says 42. A result of 0 means failure and cannot be mistaken for a UID,
// since numbers start at 1.
std::uint32_t APP_take_next_uid(const std::string& path, const std::string& name)
{
    std::uint32_t taken = 0;
    int ok = APP_update_user_ini(path, name, [&](AccountRecord& r) {
        std::string text = UTL_str_trim_a(r["UIDNEXT"]);
        std::uint64_t v = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        // Missing, unreadable, zero or too large a value starts again at 1, which keeps the number
        // within 1 to 4294967295.
        if (res.ec != std::errc() || v == 0 || v > 4294967295ULL) v = 1;
        taken = static_cast<std::uint32_t>(v);
        std::uint64_t next = v + 1;
        // After 4294967295 has been handed out, 1 is stored, as the next number would no longer
        // fit 32 bits.
        if (next > 4294967295ULL) next = 1;
        r["UIDNEXT"] = std::to_string(next);
        return true;
    });
    // The number counts only if the record was written. After a failed write the file may still
    // hold the same number, and the next caller would be given it again.
    return ok ? taken : 0;
}
