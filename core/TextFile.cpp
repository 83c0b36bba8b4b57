// Text-file reading, the small-file cache and cmap_file_time.

#include "core/TextFile.h"

#include "core/AppState.h"
#include "platform/CaseFold.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Write times of account record files by path, set when UTL_fs_read_text_file reads such a file
// from disk. A cache hit does not touch it.
FileTimeMap cmap_file_time;

namespace {

constexpr std::size_t kHeaderFirstRead = 8192;
constexpr std::size_t kHeaderSecondRead = 65536;
constexpr std::size_t kUncachedLimit = 65536;

// Matches ".eml" anywhere in the path, so a file inside a folder with such a name counts as a
// message too.
bool is_message_path(std::string_view path) { return qor::ascii_ifind(path, ".eml") != std::string_view::npos; }

// An open read-only descriptor, closed on scope exit.
class ReadFd {
public:
    explicit ReadFd(const std::string& path)
    {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }
    ~ReadFd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice, and by then its number could belong to another
    // file.
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    bool ok() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Reads up to `n` bytes from the start of the descriptor; false on a read
// error. `out` holds what was read (fewer bytes when the file is shorter).
bool read_upto(int fd, std::size_t n, std::string& out)
{
    out.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // pread takes its own offset, so reading starts at byte 0 and leaves the position alone
        // even on a descriptor the caller has already used.
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        // End of file before n bytes; the resize below cuts off the unused zero bytes.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

// st_size is signed, and a negative value must not become a huge size_t.
std::size_t file_size(const struct stat& st) { return st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0; }

void record_account_time(const std::string& path, const struct stat& st)
{
    if (UTL_fs_is_account_record_path(path)) cmap_file_time.set(path, UTL_fs_time_text(st));
}

} // namespace

// ---------------------------------------------------------------------------

FileStamp FileStamp::of(const struct stat& st)
{
    // Device and inode show a file replaced under the same name, size and mtime one written in
    // place. ctime helps where a program sets mtime back after writing.
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<std::int64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

std::optional<std::shared_ptr<const std::string>> SmallFileCache::lookup(const std::string& path)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        // An uncached path returns here without the cost of a stat. The lock is then dropped so
        // that a slow disk does not hold up other threads, which is why the entry must be looked
        // up again below.
        if (entries_.find(path) == entries_.end()) return std::nullopt;
    }
    struct stat st {};
    bool have_status = ::stat(path.c_str(), &st) == 0;

    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    // A file that is gone or has changed loses its entry, and the caller falls back to the disk.
    // If another thread stored a newer entry meanwhile, dropping it costs only one more read.
    if (!have_status || !(it->second.stamp == FileStamp::of(st))) {
        erase_locked(path);
        return std::nullopt;
    }
    // The shared pointer keeps the text alive for the caller even if the entry is evicted right
    // after the lock is released.
    return it->second.text;
}

bool SmallFileCache::store(const std::string& path, std::string_view text, const FileStamp& stamp)
{
    if (text.empty() || text.size() > kMaxEntryBytes) return false;
    // Busy: another thread is in the maps; storing is the one step that may
    // be skipped.
    std::unique_lock<std::mutex> g(mutex_, std::try_to_lock);
    if (!g.owns_lock()) return false;
    // The total is tested before the new text is added, so it can pass kMaxTotalBytes by less than
    // one entry's size.
    if (bytes_ >= kMaxTotalBytes) return false;
    // An existing entry is not overwritten; a stale one has to go through lookup or evict first.
    if (entries_.find(path) != entries_.end()) return false;
    entries_.emplace(path, Entry{std::make_shared<const std::string>(text), stamp});
    bytes_ += text.size();
    return true;
}

void SmallFileCache::evict(const std::string& path)
{
    std::lock_guard<std::mutex> g(mutex_);
    erase_locked(path);
}

// The caller must hold mutex_, which cannot be locked twice by one thread. The size is subtracted
// before the erase because that destroys the text.
void SmallFileCache::erase_locked(const std::string& path)
{
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    bytes_ -= it->second.text->size();
    entries_.erase(it);
}

bool SmallFileCache::contains(const std::string& path) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.find(path) != entries_.end();
}

std::size_t SmallFileCache::count() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.size();
}

std::uint64_t SmallFileCache::bytes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return bytes_;
}

SmallFileCache& UTL_fs_small_file_cache()
{
    static SmallFileCache cache;
    return cache;
}

// ---------------------------------------------------------------------------

std::string FileTimeMap::key(std::string_view path) { return qor::casefold(path); }

std::optional<std::string> FileTimeMap::get(std::string_view path) const
{
    // Keys are case folded, so paths differing only in letter case share one entry, unlike in
    // SmallFileCache. Folding before locking keeps the lock short.
    std::string k = key(path);
    std::lock_guard<std::mutex> g(mutex_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void FileTimeMap::set(std::string_view path, std::string_view time_text)
{
    std::string k = key(path);
    std::lock_guard<std::mutex> g(mutex_);
    map_[std::move(k)] = std::string(time_text);
}

bool FileTimeMap::erase(std::string_view path)
{
    std::string k = key(path);
    std::lock_guard<std::mutex> g(mutex_);
    return map_.erase(k) > 0;
}

std::size_t FileTimeMap::size() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return map_.size();
}

bool UTL_fs_is_account_record_path(std::string_view path)
{
    return qor::ascii_ifind(path, "info.ini") != std::string_view::npos;
}

std::string UTL_fs_time_text(const struct stat& st)
{
    std::tm local {};
    time_t t = st.st_mtim.tv_sec;
    if (!::localtime_r(&t, &local)) return {};
    char buf[32];
    // Local time as 14 digits with leading zeros, so 7:05:03 in the morning ends in "070503".
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return std::string(buf, n);
}

std::string UTL_fs_last_write_time_text(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return UTL_fs_time_text(st);
}

// ---------------------------------------------------------------------------

std::int64_t UTL_fs_read_text_file(const std::string& path, std::string& out, std::size_t limit)
{
    out.clear();
    SmallFileCache& cache = UTL_fs_small_file_cache();
    // Under a message path the cache holds only a header, stored by UTL_email_read_header, so a
    // read of the file's text must neither use nor fill that entry.
    const bool message = is_message_path(path);

    if (!message) {
        if (auto hit = cache.lookup(path)) {
            const std::string& text = **hit;
            // The entry is the whole file, so limit is applied while copying.
            out.assign(text, 0, std::min(limit, text.size()));
            return static_cast<std::int64_t>(out.size());
        }
    }

    ReadFd fd(path);
    if (!fd.ok()) return 0;
    struct stat st {};
    // Taken from the open descriptor, so size and stamp describe the file being read even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return 0;
    const std::size_t size = file_size(st);
    const std::size_t n = std::min(limit, size);
    if (!read_upto(fd.get(), n, out)) return 0;
    record_account_time(path, st);

    // Only a whole small file is worth keeping; a short read (the file shrank
    // under us) is not a whole file.
    if (!message && n == size && out.size() == size) cache.store(path, out, FileStamp::of(st));
    return static_cast<std::int64_t>(out.size());
}

std::int64_t UTL_fs_read_text_file_uncached(const std::string& path, std::string& out)
{
    ReadFd fd(path);
    if (!fd.ok()) return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return 0;
    // Reading into a local leaves out as it was on failure, whereas UTL_fs_read_text_file clears
    // it at the start.
    std::string buf;
    if (!read_upto(fd.get(), std::min(kUncachedLimit, file_size(st)), buf)) return 0;
    out = std::move(buf);
    return static_cast<std::int64_t>(out.size());
}

int UTL_fs_open_regular_no_links(const std::string& path)
{
    // An embedded NUL would end the name early in the system call, and a different path would be
    // opened.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return -1;
    // The path is walked one name at a time, each opened relative to the directory before it
    // without following links, so a symbolic link at any level fails the call. dir owns the one
    // descriptor kept between steps. For "/a//b" the loop opens "a", skips the empty name and
    // opens "b" as the file.
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t pos = 1;
    while (dir >= 0) {
        const std::size_t slash = path.find('/', pos);
        const std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (name.empty() && slash != std::string::npos) continue;  // a doubled "/"
        // An empty name here means the path ended in "/", so it names no file. Leaving the loop
        // lets the code after it close dir.
        if (name.empty() || name == "." || name == "..") break;
        const bool last = slash == std::string::npos;
        int next;
        do {
            // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
            next = ::openat(dir, name.c_str(),
                            last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                                 : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (next < 0 && errno == EINTR);
        ::close(dir);
        dir = next;
        if (dir < 0) break;
        struct stat st {};
        // Checking the opened object rather than the name leaves no gap in which it could be
        // swapped. Devices and FIFOs are refused here.
        if (::fstat(dir, &st) != 0 || !(last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) break;
        if (!last) continue;
        // O_NONBLOCK was needed only for the open, so the caller gets the descriptor without it
        // and must close it.
        const int flags = ::fcntl(dir, F_GETFL);
        if (flags >= 0) ::fcntl(dir, F_SETFL, flags & ~O_NONBLOCK);
        return dir;
    }
    if (dir >= 0) ::close(dir);
    return -1;
}

std::string UTL_fs_path_of_open_file(int fd)
{
    struct stat st {};
    // With no links left the file has been deleted, and Linux would add " (deleted)" to the path
    // read below.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) return {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error, so a completely filled buffer counts as
    // failure. Pipes and sockets have targets that do not begin with "/".
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target.front() != '/') return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::int64_t UTL_fs_read_open_file(int fd, std::string& out, std::size_t limit)
{
    out.clear();
    struct stat st {};
    // Failure is -1 here, so the caller can tell it from an empty file, which gives 0. The
    // descriptor stays open and remains the caller's.
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    if (!read_upto(fd, std::min(limit, file_size(st)), out)) return -1;
    return static_cast<std::int64_t>(out.size());
}

std::int64_t UTL_email_read_header(const std::string& path, std::string* header, std::string* whole)
{
    SmallFileCache& cache = UTL_fs_small_file_cache();
    // Header copies live only under message paths, so the two kinds of cache
    // entry never meet under one key.
    const bool cacheable = header && !whole && is_message_path(path);

    if (cacheable) {
        if (auto hit = cache.lookup(path)) {
            *header = **hit;
            return static_cast<std::int64_t>(header->size());
        }
    }

    std::string buf;
    struct stat st {};
    std::size_t size = 0;
    {
        ReadFd fd(path);
        if (!fd.ok()) return 0;
        if (::fstat(fd.get(), &st) != 0) return 0;
        size = file_size(st);
        std::size_t n = whole ? size : std::min(size, kHeaderFirstRead);
        if (!read_upto(fd.get(), n, buf)) return 0;
    }
    // Must come before buf is cut down to the header.
    if (whole) *whole = buf;
    const std::size_t first_read = buf.size();
    // Counts the bytes read, not the header's length: a 3000-byte file with a 400-byte header
    // gives 3000.
    std::int64_t last_read = static_cast<std::int64_t>(first_read);

    std::size_t end = buf.find("\r\n\r\n");
    const bool found_first = end != std::string::npos;
    if (found_first) {
        // The 4 keeps the line end and the blank line in the header: for "A: 1", CR LF CR LF,
        // "hi", end is 4 and 8 bytes remain.
        buf.resize(end + 4);
    } else if (first_read < size) {
        // No blank line in the first part: read further (the whole file was
        // already read when `whole` is given or the file is short).
        ReadFd fd(path);
        std::string again;
        struct stat st2 {};
        // If reopening or reading fails, buf still holds the first part, which then serves as the
        // header. The same goes for a longer part without a blank line: all of it is returned.
        if (fd.ok() && ::fstat(fd.get(), &st2) == 0) {
            std::size_t size2 = file_size(st2);
            std::size_t n = whole ? size2 : std::min(size2, kHeaderSecondRead);
            if (read_upto(fd.get(), n, again)) {
                buf = std::move(again);
                last_read = static_cast<std::int64_t>(buf.size());
                if (whole) *whole = buf;
                end = buf.find("\r\n\r\n");
                if (end != std::string::npos) buf.resize(end + 4);
            }
        }
    }
    if (header) *header = buf;

    // st belongs to the first descriptor, so only a header found in that first read may be stored
    // with its stamp.
    if (cacheable && found_first && first_read >= 1 && first_read <= SmallFileCache::kMaxEntryBytes)
        cache.store(path, buf, FileStamp::of(st));
    return last_read;
}

std::uint64_t UTL_fs_get_root_free_space()
{
    std::string root = APP_folder("ROOT");
    if (root.empty()) return 0;
    struct statvfs vfs {};
    if (::statvfs(root.c_str(), &vfs) != 0) return 0;
    // f_bfree counts blocks of f_frsize bytes, including those reserved for privileged users: 1000
    // blocks of 4096 give 4096000. Both are widened before multiplying so that the product cannot
    // overflow a narrower type. A result of 0 can also mean that the query failed.
    return static_cast<std::uint64_t>(vfs.f_bfree) * static_cast<std::uint64_t>(vfs.f_frsize);
}
