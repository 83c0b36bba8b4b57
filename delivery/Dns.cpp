/*
 * Sends DNS questions through c-ares and turns the answers into records, host lists and status
 * codes. Two paths lead out: address and reverse look-ups use c-ares's host functions and fill a
 * HostResult, while typed questions are sent raw and decoded by UTL_dns_parse_answer. Both start a
 * request on the calling thread's own channel, then block in run_channel until the callback sets
 * the done flag of a result on the caller's stack. The MX, SPF, DKIM and SRV look-ups pick what
 * they need from the decoded records. Threads share just the reverse-name cache, under its mutex,
 * and the application settings read and written when the EHLO name is chosen.
 */
#include "delivery/Dns.h"

#include "core/AppState.h"
#include "config/HostDns.h"
#include "platform/CaseFold.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// c-ares keeps one channel per thread: queries of one thread never wait on
// another's, and a channel reads resolv.conf (or QOR_DNS_SERVERS) once.
class Channel {
public:
    // Each try waits `timeout_ms`; `tries` tries in all.
    explicit Channel(int timeout_ms = 1500, int tries = 2)
    {
        // A function-local static is initialised once even when several threads build their first
        // channel together. A failed library start is remembered too, and every later channel then
        // stays null.
        static const int library = ares_library_init(ARES_LIB_INIT_ALL);
        if (library != ARES_SUCCESS) return;
        struct ares_options opts {};
        opts.timeout = timeout_ms;  // milliseconds per try (ARES_OPT_TIMEOUTMS)
        opts.tries = tries;
        // The option field is a plain char pointer, so the text sits in a writable local array;
        // c-ares copies it during initialisation.
        char lookups[] = "fb";  // hosts file first, then DNS
        opts.lookups = lookups;
        const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
        if (ares_init_options(&channel_, &opts, mask) != ARES_SUCCESS) {
            channel_ = nullptr;
            return;
        }
        // Runs after initialisation because it replaces the server list that c-ares has just read
        // from the system configuration.
        const char* servers = std::getenv("QOR_DNS_SERVERS");
        if (servers && *servers) ares_set_servers_ports_csv(channel_, servers);
    }
    // Runs at thread exit, as the channels are thread_local objects. The null test covers a
    // channel whose set-up failed.
    ~Channel()
    {
        if (channel_) ares_destroy(channel_);
    }
    // The object owns its channel; a copy would make two destructors destroy the same one.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ares_channel get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
};

// Null when c-ares could not be set up on this thread. The set-up is not tried again for the life
// of the thread, so callers must test the result.
ares_channel thread_channel()
{
    thread_local Channel channel;
    return channel.get();
}

// The channel of one short try (the blocklist's questions).
ares_channel thread_channel_once()
{
    // Time-out and number of tries belong to a channel, not to a question, hence a second channel
    // beside the general one.
    thread_local Channel channel(2000, 1);
    return channel.get();
}

// Runs the channel until `done` is set. Every wait is bounded by c-ares's own
// time-outs; shutdown and an overall deadline cancel what is still running.
void run_channel(ares_channel ch, const bool& done)
{
    // The callback changes the flag behind this reference from inside ares_process_fd or
    // ares_cancel, on this same thread, so no atomic is needed. Returning before it is set would
    // leave c-ares with a pointer into a finished stack frame; that is why the deadline cancels
    // the request and does not simply leave the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // The bit mask tells, for each slot of the socket array, whether c-ares wants to read or
        // write there. It is asked again on every round because processing can open and close
        // sockets, for instance when a truncated UDP answer is repeated over TCP.
        const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        struct pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (!events) continue;
            fds[n].fd = socks[i];
            fds[n].events = events;
            fds[n].revents = 0;
            ++n;
        }
        struct timeval tv {};
        struct timeval* tvp = ares_timeout(ch, nullptr, &tv);
        // The time to the next c-ares time-out in milliseconds: 1 s and 500000 us give 1500, which
        // the cap below cuts to 1000. Waking early is harmless, since c-ares then finds nothing
        // expired and the loop waits again.
        int wait_ms = tvp ? static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000) : 1000;
        if (wait_ms > 1000) wait_ms = 1000;  // look at the shutdown flag now and then
        if (wait_ms < 0) wait_ms = 0;
        const int ready = n ? ::poll(fds, n, wait_ms) : 0;
        if (ready > 0) {
            for (nfds_t i = 0; i < n; ++i) {
                const short r = fds[i].revents;
                if (!r) continue;
                // Errors and hang-ups count as readable so that c-ares reads the socket, sees the
                // failure and moves on; otherwise poll would report the same event again at once.
                const bool readable = r & (POLLIN | POLLERR | POLLHUP);
                const bool writable = r & POLLOUT;
                ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
            }
        } else {
            // With no socket named, c-ares only handles expired tries: it sends the question again
            // or ends it through the callback.
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        }
        if (done) break;
        // Cancelling calls the callback of each pending request with a cancelled status, which
        // sets the flag and ends the loop. The last condition covers a channel with neither
        // sockets nor a pending time-out, where nothing else could ever set the flag.
        if (i_quit.load() || std::chrono::steady_clock::now() > deadline || (!n && !tvp)) ares_cancel(ch);
    }
}

// Whatever is not listed, such as a cancelled request, a refused connection or a channel that
// could not be set up, becomes a server failure and so counts as temporary. A name that cannot be
// encoded is treated as one that does not exist.
int status_from_ares(int status)
{
    switch (status) {
    case ARES_SUCCESS: return DNS_STATUS_SUCCESS;
    case ARES_ETIMEOUT: return DNS_STATUS_TIMEOUT;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME: return DNS_STATUS_NAME_ERROR;
    case ARES_ENODATA: return DNS_STATUS_NO_RECORDS;
    case ARES_EFORMERR: return DNS_STATUS_FORMAT_ERROR;
    case ARES_ENOTIMP: return DNS_STATUS_NOT_IMPLEMENTED;
    case ARES_EREFUSED: return DNS_STATUS_REFUSED;
    default: return DNS_STATUS_SERVER_FAILURE;
    }
}

bool is_ipv4_literal(const std::string& name)
{
    struct in_addr a {};
    return ::inet_pton(AF_INET, name.c_str(), &a) == 1;
}

// The name as it goes on the wire: A-label form for non-ASCII names.
bool wire_name(const std::string& name, std::string& out)
{
    // Plain ASCII passes unchanged, even an empty name, so callers test for emptiness themselves.
    if (!UTL_str_has_8bit_chars(name)) {
        out = name;
        return true;
    }
    return UTL_str_idn_to_ascii(name, out) && !out.empty();
}

// Filled by host_callback. The initial status is "not found", so a look-up that ends before
// asking, as for an empty name, reports a name error without setting anything.
struct HostResult {
    bool done = false;
    int status = ARES_ENOTFOUND;
    std::string name;
    StringArray addresses;
};

// Also called directly by UTL_dns_query with a hosts-file entry. The hostent is not kept after the
// call, so name and addresses are copied. The done flag is set last and on failure too, since
// run_channel waits for it.
void host_callback(void* arg, int status, int, struct hostent* host)
{
    auto* r = static_cast<HostResult*>(arg);
    r->status = status;
    if (status == ARES_SUCCESS && host) {
        if (host->h_name) r->name = host->h_name;
        if (host->h_addrtype == AF_INET && host->h_addr_list) {
            for (char** p = host->h_addr_list; *p && r->addresses.size() < 256; ++p) {
                char text[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, *p, text, sizeof text)) r->addresses.push_back(text);
            }
        }
    }
    r->done = true;
}

// The resolver's answer for a host name: hosts file, then DNS (with the
// search rules of resolv.conf), as the system resolver gives it.
HostResult resolve_host(const std::string& name)
{
    HostResult r;
    std::string ascii;
    if (name.empty() || !wire_name(name, ascii)) {
        r.done = true;
        return r;
    }
    if (is_ipv4_literal(ascii)) {
        r.status = ARES_SUCCESS;
        r.name = ascii;
        r.addresses.push_back(ascii);
        r.done = true;
        return r;
    }
    // From here the callback holds a pointer to the local result, so the function must not return
    // before run_channel has. c-ares may call back at once, for example for a name in the hosts
    // file; the flag is then already set and the loop does not run.
    ares_channel ch = thread_channel();
    if (!ch) {
        r.status = ARES_ENOTINITIALIZED;
        r.done = true;
        return r;
    }
    ares_gethostbyname(ch, ascii.c_str(), AF_INET, host_callback, &r);
    run_channel(ch, r.done);
    return r;
}

struct QueryResult {
    bool done = false;
    int status = ARES_ENOTFOUND;
    std::vector<unsigned char> answer;
};

// The answer buffer belongs to c-ares and is valid only during the callback, so its bytes are
// copied.
void query_callback(void* arg, int status, int, unsigned char* abuf, int alen)
{
    auto* r = static_cast<QueryResult*>(arg);
    r->status = status;
    if (abuf && alen > 0) r->answer.assign(abuf, abuf + alen);
    r->done = true;
}

// Network byte order, high byte first: the bytes 1 and 187 give 256 + 187 = 443. The caller must
// have checked that the bytes are there.
uint16_t read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const unsigned char* p)
{
    // Each byte is widened to unsigned before the shift, as a byte of 128 or more moved up by 24
    // bits would not fit a signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads a (possibly compressed) name at `at`; `used` is its length in place.
bool read_name(const unsigned char* msg, std::size_t len, const unsigned char* at, std::string& out, long& used)
{
    char* name = nullptr;
    // The range test comes first because a record may end exactly at the end of the message. The
    // whole message is passed on since a compression pointer can refer to any earlier part of it.
    // A name that is just such a pointer has a length in place of 2, however long its text.
    if (at < msg || at >= msg + len) return false;
    if (ares_expand_name(at, msg, static_cast<int>(len), &name, &used) != ARES_SUCCESS) return false;
    out = name ? name : "";
    ares_free_string(name);
    return true;
}

// Decodes the type-specific part of one record into the fields of rec, whose type is already set.
// The caller has checked that rdlen bytes are present and moves on by rdlen itself, so the name
// length reported here is not used. False makes the whole message a format error.
bool parse_rdata(const unsigned char* msg, std::size_t len, const unsigned char* rd, uint16_t rdlen, DnsRecord& rec)
{
    long used = 0;
    switch (rec.type) {
    case DNS_TYPE_A: {
        if (rdlen != 4) return false;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, rd, text, sizeof text)) return false;
        rec.data = text;
        return true;
    }
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR:
    case DNS_TYPE_NS: return read_name(msg, len, rd, rec.data, used);
    case DNS_TYPE_MX:
        // Two bytes of preference and at least one byte of name; the root name alone takes one.
        if (rdlen < 3) return false;
        rec.preference = read16(rd);
        return read_name(msg, len, rd + 2, rec.data, used);
    case DNS_TYPE_SRV:
        // Priority, weight and port take two bytes each, followed by at least one byte of name.
        if (rdlen < 7) return false;
        rec.preference = read16(rd);
        rec.weight = read16(rd + 2);
        rec.port = read16(rd + 4);
        return read_name(msg, len, rd + 6, rec.data, used);
    case DNS_TYPE_TXT: {
        std::size_t i = 0;
        while (i < rdlen) {
            // Each string is preceded by its length: the seven bytes 3 a b c 2 d e give "abc" and
            // "de". A length reaching past rdlen rejects the record, so the next record's bytes
            // are never taken for text.
            const std::size_t n = rd[i++];
            if (i + n > rdlen) return false;
            rec.strings.emplace_back(reinterpret_cast<const char*>(rd + i), n);
            i += n;
        }
        return true;
    }
    default: return true;  // kept with its type only
    }
}

// cmap_reverse_dns_cache and i_reverse_dns_cache_tick, under one lock.
struct ReverseCache {
    std::mutex lock;
    std::unordered_map<std::string, std::string> names;
    uint32_t tick = 0;
};
ReverseCache& reverse_cache()
{
    static ReverseCache cache;
    return cache;
}
constexpr std::size_t kReverseCacheBound = 20000;

// Wraps round after about 49.7 days, which the unsigned subtraction in UTL_dns_reverse_lookup
// allows for. 0 is turned into 1 because 0 marks an unused cache.
uint32_t tick_ms()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    uint32_t t = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    return t ? t : 1;
}

// Has no state of its own: each call works on the channel of the thread that makes it.
class CaresHostDns final : public qor::HostDns {
public:
    int mx_hosts(const std::string& domain, StringArray& hosts) override
    {
        std::string text;
        const int r = UTL_dns_get_mx_records(domain, text, &hosts);
        // Success becomes the number of hosts; 0, -1 and -2 pass through, so a negative result
        // still tells a missing domain from a temporary failure.
        return r == 1 ? static_cast<int>(hosts.size()) : r;
    }
    int a_records(const std::string& host, StringArray& addresses) override
    {
        return UTL_dns_get_a_records(host, addresses);
    }
};

}  // namespace

int UTL_dns_parse_answer(const unsigned char* msg, std::size_t len, DnsRecordList& records)
{
    records.clear();
    // 12 bytes is the fixed DNS header, holding the flags and section counts read below.
    if (!msg || len < 12) return DNS_STATUS_FORMAT_ERROR;
    const uint16_t flags = read16(msg + 2);
    const int qdcount = read16(msg + 4);
    const int ancount = read16(msg + 6);
    // The low four bits are the response code. Any code other than 0 ends the parse at once and
    // leaves the list empty. After a format error further down, the list may hold the records read
    // before it, so the status must be tested first.
    switch (flags & 0x0F) {
    case 0: break;
    case 1: return DNS_STATUS_FORMAT_ERROR;
    case 3: return DNS_STATUS_NAME_ERROR;
    case 4: return DNS_STATUS_NOT_IMPLEMENTED;
    case 5: return DNS_STATUS_REFUSED;
    default: return DNS_STATUS_SERVER_FAILURE;
    }
    const unsigned char* p = msg + 12;
    const unsigned char* end = msg + len;
    for (int i = 0; i < qdcount; ++i) {
        std::string name;
        long used = 0;
        if (!read_name(msg, len, p, name, used)) return DNS_STATUS_FORMAT_ERROR;
        p += used;
        if (end - p < 4) return DNS_STATUS_FORMAT_ERROR;
        // Steps over the type and class of the question.
        p += 4;
    }
    for (int i = 0; i < ancount; ++i) {
        DnsRecord rec;
        long used = 0;
        if (!read_name(msg, len, p, rec.name, used)) return DNS_STATUS_FORMAT_ERROR;
        p += used;
        // Fixed part of a record: type 2 bytes, class 2, TTL 4, data length 2. The class, at
        // offset 2, is not looked at.
        if (end - p < 10) return DNS_STATUS_FORMAT_ERROR;
        rec.type = read16(p);
        rec.ttl = read32(p + 4);
        const uint16_t rdlen = read16(p + 8);
        p += 10;
        if (end - p < rdlen) return DNS_STATUS_FORMAT_ERROR;
        if (!parse_rdata(msg, len, p, rdlen, rec)) return DNS_STATUS_FORMAT_ERROR;
        p += rdlen;
        records.push_back(std::move(rec));
    }
    // A good response code with an empty answer section means that the name exists without such
    // records. A lone alias still counts as success, which is why callers filter by type.
    if (records.empty()) return DNS_STATUS_NO_RECORDS;
    return DNS_STATUS_SUCCESS;
}

namespace {

// Sends one question on `ch` and waits for its answer.
int send_query(ares_channel ch, const std::string& ascii, int type, DnsRecordList& records)
{
    if (!ch) return DNS_STATUS_SERVER_FAILURE;
    unsigned char* query = nullptr;
    int qlen = 0;
    // Fails for a name that cannot be encoded, for instance with a label over 63 bytes. The 1
    // after the zero asks the server for recursion.
    if (ares_create_query(ascii.c_str(), 1 /* IN */, type, 0, 1, &query, &qlen, 0) != ARES_SUCCESS)
        return DNS_STATUS_NAME_ERROR;
    QueryResult r;
    ares_send(ch, query, qlen, query_callback, &r);
    // c-ares keeps its own copy of the question, so the buffer can go before the answer arrives.
    ares_free_string(query);
    run_channel(ch, r.done);
    if (r.status != ARES_SUCCESS) return status_from_ares(r.status);
    // The raw answer arrives with its response code undecoded, so success from c-ares only means
    // that a message came back; the parse decides whether the name was found.
    return UTL_dns_parse_answer(r.answer.data(), r.answer.size(), records);
}

}  // namespace

int UTL_dns_query(const std::string& name, int type, DnsRecordList& records)
{
    records.clear();
    std::string ascii;
    if (!wire_name(name, ascii) || ascii.empty()) return DNS_STATUS_NAME_ERROR;

    if (type == DNS_TYPE_A) {
        // An address literal, or a name the hosts file knows, needs no query.
        HostResult local;
        if (is_ipv4_literal(ascii)) {
            local.addresses.push_back(ascii);
        } else if (ares_channel ch = thread_channel()) {
            struct hostent* host = nullptr;
            // Reads the hosts file only and sends nothing. The entry it returns belongs to the
            // caller and is freed once its addresses are copied.
            if (ares_gethostbyname_file(ch, ascii.c_str(), AF_INET, &host) == ARES_SUCCESS && host) {
                host_callback(&local, ARES_SUCCESS, 0, host);
                ares_free_hostent(host);
            }
        }
        if (!local.addresses.empty()) {
            for (const auto& a : local.addresses) {
                // Shaped like a wire answer so that callers need not know the source; the TTL
                // stays 0.
                DnsRecord rec;
                rec.name = ascii;
                rec.type = DNS_TYPE_A;
                rec.data = a;
                records.push_back(std::move(rec));
            }
            return DNS_STATUS_SUCCESS;
        }
    }

    return send_query(thread_channel(), ascii, type, records);
}

int UTL_dns_query_once(const std::string& name, int type, DnsRecordList& records)
{
    records.clear();
    std::string ascii;
    if (!wire_name(name, ascii) || ascii.empty()) return DNS_STATUS_NAME_ERROR;
    // Without the local step of UTL_dns_query even an IPv4 literal goes out as a question.
    return send_query(thread_channel_once(), ascii, type, records);
}

int UTL_dns_get_mx_records(const std::string& domain, std::string& host_text, StringArray* hosts)
{
    host_text.clear();
    if (hosts) hosts->clear();
    DnsRecordList records;
    int status = UTL_dns_query(domain, DNS_TYPE_MX, records);
    // Tested before the others so that a server problem is never reported as a domain without mail
    // hosts. After this and the name error, the only failure left is "no records".
    if (UTL_dns_status_is_temporary(status)) return -2;
    if (status == DNS_STATUS_NAME_ERROR) return -1;
    if (status != DNS_STATUS_SUCCESS) return 0;

    // An alias standing first: ask again for its target (alias loops end
    // after eight steps).
    for (int step = 0; !records.empty() && records.front().type == DNS_TYPE_CNAME; ++step) {
        if (step >= 8) return 0;
        // Copied first, because the next query clears the list it comes from. A target that does
        // not exist gives 0, not -1, as the domain asked for does exist.
        const std::string target = records.front().data;
        status = UTL_dns_query(target, DNS_TYPE_MX, records);
        if (UTL_dns_status_is_temporary(status)) return -2;
        if (status != DNS_STATUS_SUCCESS) return 0;
    }

    int result = 0;
    std::vector<std::pair<std::string, int>> ordered;
    for (const auto& rec : records) {
        if (rec.type != DNS_TYPE_MX) continue;
        result = 1;
        if (!host_text.empty()) host_text += ", ";
        host_text += rec.data;
        // After the last entry of lower preference, else at the front: of
        // two equal preferences the later record ends up first.
        auto at = ordered.begin();
        // Searches from the back for an entry of lower preference; base() is the position just
        // after it. Records a 10, b 20, c 10 give a, then a b, then c a b, as nothing is below 10
        // and c goes to the front.
        for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
            if (it->second < rec.preference) {
                at = it.base();
                break;
            }
        }
        ordered.insert(at, {rec.data, rec.preference});
    }
    if (hosts) {
        // The answer-order text built above is replaced by one in the order of the sorted hosts.
        host_text.clear();
        for (const auto& [host, pref] : ordered) {
            hosts->push_back(host);
            if (!host_text.empty()) host_text += ", ";
            host_text += host;
        }
    }
    return result;
}

int UTL_dns_get_a_record(const std::string& name, std::string& address)
{
    address.clear();
    HostResult r = resolve_host(name);
    // Every failure gives 0, a time-out as well as a missing name; UTL_dns_get_a_records_status
    // keeps them apart.
    if (r.status == ARES_SUCCESS && !r.addresses.empty()) {
        address = r.addresses.front();
        return 1;
    }
    return 0;
}

int UTL_dns_get_a_records(const std::string& name, StringArray& addresses)
{
    return UTL_dns_get_a_records_status(name, addresses) == DNS_STATUS_SUCCESS ? 1 : 0;
}

int UTL_dns_get_a_records_status(const std::string& name, StringArray& addresses)
{
    addresses.clear();
    HostResult r = resolve_host(name);
    if (r.status != ARES_SUCCESS) return status_from_ares(r.status);
    if (r.addresses.empty()) return DNS_STATUS_NO_RECORDS;
    addresses = std::move(r.addresses);
    return DNS_STATUS_SUCCESS;
}

bool UTL_dns_status_is_temporary(int status)
{
    // Lists the definite outcomes, so a status added later counts as temporary unless it is named
    // here.
    return status != DNS_STATUS_SUCCESS && status != DNS_STATUS_NAME_ERROR && status != DNS_STATUS_NO_RECORDS;
}

int UTL_dns_reverse_lookup(const std::string& address, std::string* name)
{
    if (name) name->clear();
    ReverseCache& cache = reverse_cache();
    {
        std::lock_guard<std::mutex> g(cache.lock);
        const uint32_t now = tick_ms();
        // The unsigned difference stays right when the counter wraps: 100 minus 4294967000 gives
        // 396. 900000 ms are 15 minutes, and since every call moves the tick, this measures idle
        // time and not the age of an entry.
        if (cache.tick != 0 && static_cast<uint32_t>(now - cache.tick) > 900000u) cache.names.clear();
        cache.tick = now;
        auto it = cache.names.find(address);
        if (it != cache.names.end()) {
            if (name) *name = it->second;
            return 1;
        }
    }

    struct in_addr addr {};
    if (::inet_pton(AF_INET, address.c_str(), &addr) != 1) return 0;
    ares_channel ch = thread_channel();
    if (!ch) return 0;
    // The lock is not held while DNS is asked, so a slow server does not hold up look-ups answered
    // from the cache. Two threads may then ask for the same address; the later answer overwrites
    // the earlier.
    HostResult r;
    ares_gethostbyaddr(ch, &addr, sizeof addr, AF_INET, host_callback, &r);
    run_channel(ch, r.done);

    const bool answered = r.status == ARES_SUCCESS;
    if (answered && r.name.empty()) return 0;  // an answer without a name: not cached
    std::lock_guard<std::mutex> g(cache.lock);
    // Emptied as a whole at the bound, so the map never holds more than 20000 names.
    if (cache.names.size() >= kReverseCacheBound) cache.names.clear();
    // A failure is stored as an empty name, which spares later calls the wait. This call returns
    // 0, but a later one finds the entry and returns 1 with an empty name, so callers must test
    // the name too.
    cache.names[address] = answered ? r.name : std::string();
    if (!answered) return 0;
    if (name) *name = r.name;
    return 1;
}

void UTL_dns_reset_reverse_cache()
{
    ReverseCache& cache = reverse_cache();
    std::lock_guard<std::mutex> g(cache.lock);
    cache.names.clear();
    // Back to the unused state, so the next look-up makes no idle-time comparison.
    cache.tick = 0;
}

int UTL_dns_get_spf_record(const std::string& domain, std::string& text)
{
    text.clear();
    DnsRecordList records;
    if (UTL_dns_query(domain, DNS_TYPE_TXT, records) != DNS_STATUS_SUCCESS) return 0;
    for (const auto& rec : records) {
        if (rec.type != DNS_TYPE_TXT) continue;
        for (const auto& s : rec.strings) {
            // The length test keeps shorter strings out of the prefix comparison, which ignores
            // case.
            if (s.size() >= 5 && qor::ascii_iequals(std::string_view(s).substr(0, 5), "v=spf")) {
                text = s;
                return 1;
            }
        }
    }
    return 0;
}

int UTL_dns_get_dkim_record(const std::string& selector, const std::string& domain, std::string& text)
{
    text.clear();
    DnsRecordList records;
    if (UTL_dns_query(selector + "._domainkey." + domain, DNS_TYPE_TXT, records) != DNS_STATUS_SUCCESS) return 0;
    bool any = false;
    for (const auto& rec : records) {
        if (rec.type != DNS_TYPE_TXT) continue;
        for (const auto& s : rec.strings) {
            // A TXT string holds at most 255 bytes, so a long key is published in pieces; joined
            // directly, "p=AB" and "CD" read "p=ABCD" again.
            text += s;
            any = true;
        }
    }
    if (!any) text.clear();
    return any ? 1 : 0;
}

int UTL_dns_get_srv_record(const std::string& name, std::string& text)
{
    text.clear();
    DnsRecordList records;
    if (UTL_dns_query(name, DNS_TYPE_SRV, records) != DNS_STATUS_SUCCESS) return 0;
    for (const auto& rec : records) {
        if (rec.type != DNS_TYPE_SRV) continue;
        // Target "mail" with port 993 gives "mail:993".
        text = rec.data + ":" + std::to_string(rec.port);
        return 1;
    }
    return 0;
}

int APP_is_local_host_name(const std::string& name)
{
    auto domains = cmap_domains.snapshot();
    if (domains->count(name)) return 1;
    const std::string mx = s_summary_mx_host.get();
    // An unset MX host is ruled out first, as it would otherwise equal an empty name.
    return (!mx.empty() && qor::ascii_iequals(mx, name)) ? 1 : 0;
}

void APP_choose_ehlo_name()
{
    const std::string configured = APP_config_value("SMTP_EHLO_NAME");
    // A configured name is taken as it stands, without any DNS question.
    if (!configured.empty()) {
        s_ehlo_name = configured;
        return;
    }
    // A choice made again after a settings change starts from the identity's
    // name, not from the name an earlier choice put in its place.
    std::string ehlo = s_ehlo_identity_name.get();
    if (ehlo.empty()) ehlo = s_ehlo_name.get();
    const std::string primary = APP_config_value("SMTP_PRIMARY_DOMAIN");
    if (qor::ascii_iequals(ehlo, s_default_domain.get()) && !primary.empty()) ehlo = primary;
    // Stored before the look-ups below, which can take seconds, and kept when no candidate proves
    // better.
    s_ehlo_name = ehlo;
    // A candidate is taken when its address is the public one. Without a
    // public address no candidate can match, so nothing is asked.
    const std::string server = s_server_name.get();
    if (server.empty()) return;
    // Only the candidate's first address is compared. A failed look-up counts as no match, so a
    // DNS outage leaves the name stored above in place.
    auto accepted = [&](const std::string& candidate) {
        std::string address;
        return !candidate.empty() && UTL_dns_get_a_record(candidate, address) && qor::ascii_iequals(address, server);
    };
    if (accepted(ehlo)) return;
    std::string text;
    StringArray mx;
    // Of several MX hosts the one of lowest preference is tested.
    if (UTL_dns_get_mx_records(ehlo, text, &mx) == 1 && !mx.empty() && accepted(mx.front())) {
        s_ehlo_name = mx.front();
        return;
    }
    // The reverse name comes last, and it too must resolve back to the public address.
    const std::string ptr = s_public_ptr_name.get();
    if (!ptr.empty() && accepted(ptr)) s_ehlo_name = ptr;
}

void APP_register_dns_services()
{
    qor::set_host_dns(std::make_shared<CaresHostDns>());
}
