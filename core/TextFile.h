#pragma once
// Reading text files whole, the small-file cache, message header blocks, the
// last-write times of account records, and the free space of the data volume.
//
// Reads are length-aware: the output holds every byte read, zero bytes
// included, and the result is the number of bytes in it.
//
// The small-file cache (SmallFileCache) keeps files of 1 to 8192 bytes read
// whole by UTL_fs_read_text_file, and the header blocks of stored messages
// (paths containing ".eml") read by UTL_email_read_header. It is keyed by the
// exact path. Before each use an entry is checked against the file's current
// status: device, inode, size, and the modification and change times to the
// nanosecond; any difference (or a vanished file) evicts it and the read goes
// to the disk, so a file rewritten within the same second is never served
// from its old copy. The file writer evicts what it replaces. The cached text
// totals stay below 100 MiB plus one entry; entries are not aged out.
// A thread that finds the cache busy skips storing its copy; it never skips
// a look-up, an eviction or the read itself.
//
// cmap_file_time: lower-cased (case-folded) path of an account record
// ("info.ini") -> its last-write time as local time "%Y%m%d%H%M%S", stored
// whenever such a record is read from the disk or written by the file
// writer. The login check compares it with UTL_fs_last_write_time_text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

// Reads at most `limit` bytes from the start of the file into `out` (emptied
// first). A small file read whole is cached; a cached copy is cut to the
// limit. Paths containing ".eml" are never served from or stored in the cache
// here. Returns the number of bytes in `out`; 0 when the file cannot be
// opened (or is empty).
std::int64_t UTL_fs_read_text_file(const std::string& path, std::string& out, std::size_t limit);

// UTL_fs_read_text_file with the limit 65,536.
inline std::int64_t UTL_fs_read_text_file_utf8(const std::string& path, std::string& out)
{
    return UTL_fs_read_text_file(path, out, 65536);
}

// At most 65,536 bytes of the file, bypassing the cache. Returns the number of
// bytes; 0 and `out` untouched when the file cannot be opened.
std::int64_t UTL_fs_read_text_file_uncached(const std::string& path, std::string& out);

// Opens the regular file at the absolute `path` for reading without following
// a symbolic link anywhere on the way: each folder is entered, and the file
// opened, only when it is no link. Returns the descriptor (the caller closes
// it), or -1 when something on the way is missing or a link, a component is
// "." or "..", or the file is no regular file (a FIFO never makes the call
// wait). For a file whose checks must hold for what is then read: check the
// descriptor, read from it.
int UTL_fs_open_regular_no_links(const std::string& path);

// The path the open file `fd` has now (links resolved, as the kernel sees
// it); "" when it cannot be told or the file no longer has a name.
std::string UTL_fs_path_of_open_file(int fd);

// Reads at most `limit` bytes from the start of the open file `fd` into `out`
// (emptied first). Returns the number of bytes in `out`; -1 on a read error.
std::int64_t UTL_fs_read_open_file(int fd, std::string& out, std::size_t limit);

// The header block of a stored message: its text up to and including the
// first CR LF CR LF. Without `whole`, the first 8192 bytes are searched and,
// when they hold no blank line, the first 65,536 (all of them are the header
// when none is found there either); with `whole`, the entire file is read
// into it and searched. Either output may be null. Only a header found in the
// first 8192 bytes, read without `whole`, is cached (paths containing ".eml").
// Returns the bytes of the last read (or the cached header's length); 0 and
// the outputs untouched when the file cannot be opened.
std::int64_t UTL_email_read_header(const std::string& path, std::string* header, std::string* whole);

// Free bytes of the volume that holds the data root (folder key "ROOT"),
// counting blocks reserved for the super-user; 0 when it cannot be read.
std::uint64_t UTL_fs_get_root_free_space();

// The modification time of the file as local time "%Y%m%d%H%M%S"; empty when
// the file has no status.
std::string UTL_fs_last_write_time_text(const std::string& path);
std::string UTL_fs_time_text(const struct stat& st);

// ---------------------------------------------------------------------------

// The identity of one version of a file, as far as the cache can see it.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;

    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp&) const = default;
};

class SmallFileCache {
public:
    static constexpr std::size_t kMaxEntryBytes = 8192;
    static constexpr std::uint64_t kMaxTotalBytes = 104'857'600;

    // The cached text when the entry still matches the file at `path`;
    // a stale entry is evicted.
    std::optional<std::shared_ptr<const std::string>> lookup(const std::string& path);
    // Adds a copy taken from a file with that stamp, unless the cache is busy,
    // the key is present, the text is empty or too long, or the total is full.
    // True when stored.
    bool store(const std::string& path, std::string_view text, const FileStamp& stamp);
    // Removes the entry of `path` (waits for a busy cache; never skipped).
    void evict(const std::string& path);

    bool contains(const std::string& path) const;
    std::size_t count() const;
    std::uint64_t bytes() const;

private:
    struct Entry {
        std::shared_ptr<const std::string> text;
        FileStamp stamp;
    };
    void erase_locked(const std::string& path);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t bytes_ = 0;
};

// The process-wide cache.
SmallFileCache& UTL_fs_small_file_cache();

// Lower-cased account-record path -> last-write time text. Every call takes
// the map's own lock; callers pass paths as they have them, the key is made
// here (Unicode simple case fold).
class FileTimeMap {
public:
    static std::string key(std::string_view path);
    std::optional<std::string> get(std::string_view path) const;
    void set(std::string_view path, std::string_view time_text);
    bool erase(std::string_view path);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> map_;
};

extern FileTimeMap cmap_file_time;

// True when the path names an account record (its lower-cased form contains
// "info.ini"); such reads and writes record their time in cmap_file_time.
bool UTL_fs_is_account_record_path(std::string_view path);
