#pragma once
// The console's HTTP server: one event loop (Boost.Asio, one thread) does all
// reading and writing with Boost.Beast's parser and checks each head; the
// page server's handlers, and the parts of a check that may block, run on a
// small pool of workers and hand their answer back to the loop. A connection
// that has sent nothing costs a descriptor and a timer, never a worker.
//
// Each request is taken in two steps. Its head is read first and checked
// (check, on the loop; its worker step, if any, on a worker) before any byte
// of its body is read: the check answers it at once (a refusal), or lets it
// go on with or without the credential. "100 Continue" is sent only to a
// request that showed the credential, and only such a request has its body
// read.
//
// A request that shows no credential is bounded from its connection's
// connect (or, behind a request that showed it, from its own first byte) to
// the end of its answer by one deadline, reads at most `untrusted_bytes`,
// and is the last on its connection: its answer says "Connection: close" and
// the connection ends after it. So is every refusal, every answer to a
// request the parser rejects (400), and the answer to a request whose body
// ends in a trailer (the checks read the head only; a trailer is refused).
// A request that showed the credential may be followed by more on its
// connection (keep-alive); each of those is bounded again until it shows
// its own.
//
// Once its last answer is handed to the system, a connection is over: its
// send side is shut, it keeps no buffer, a body its request announced is
// never waited for, and it is closed as soon as the peer closes (or sends
// on past what one request without the credential may), or `answered_time`
// after its answer, the system still sending what it holds.
//
// Open connections are limited (`max_connections`, kept within the
// descriptors the process may open). While the system answers a full queue
// of half-open connections with SYN cookies (its default), it holds a new
// connection until its first bytes come, a second at most, before it is
// accepted; without cookies nothing is held. When the limit is reached, room is
// made before the next connection is accepted, from the local user who
// holds the most connections (the owner of each peer socket, asked of the
// kernel once at its accept; a peer whose owner cannot be told counts for
// one more user): that user's oldest answered connection goes first, then,
// of that user's connections that never showed the credential, the one
// silent longest (waiting for a request, reading one, or not taking an
// answer without the credential). A user who holds fewer never loses one,
// so a flood of connections ends only its own, however late the
// administrator's request comes after its connect. Never ended for room: a
// request being checked or handled, and a connection that has shown the
// credential while it reads or waits for a request (its own timers bound
// it); once its last answer is written it is over like any other. Choosing
// costs the same whatever the number held (see PageRoom.h). While the user
// who holds the most has none that may go, new connections wait in the
// listen queue.
//
// An answer may be an event stream: its frames are written as they are
// queued, each as one chunk, with a comment every `stream_ping` while none
// is, until its source ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::console {

struct PageHttpLimits {
    // From connect (or the first byte of a later request) to the end of the
    // answer, for a request without the credential.
    std::chrono::milliseconds untrusted_time{5000};
    std::size_t untrusted_bytes = 64u << 10;
    // Between two requests on a connection: the next one's first byte.
    std::chrono::milliseconds keep_alive_time{2000};
    // A connection that showed the credential: each read or write of its
    // body or answer.
    std::chrono::milliseconds trusted_io_time{30000};
    // A connection whose last answer is written, before it is closed.
    std::chrono::milliseconds answered_time{5000};
    std::size_t max_head_bytes = 32u << 10;
    std::size_t max_body_bytes = 64u << 20;
    std::size_t max_connections = 4096;  // lowered to what the descriptors allow
    std::chrono::milliseconds stream_ping{15000};
};

struct PageRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target up to "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
    std::string body;    // read only for a request that showed the credential

    // Names compare without regard to case. header() is the first value.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header_count(name) > 0; }
    std::size_t header_count(std::string_view name) const;
    // A query parameter, percent-decoded ("+" is a space); empty when absent.
    std::string param(std::string_view name) const;

    // An upload taken straight into a file (see PageHead::upload_fd): its
    // descriptor (the handler closes it), how many body bytes were written,
    // whether all of them were, and why not.
    int upload_fd = -1;
    std::size_t upload_bytes = 0;
    bool upload_ok = false;
    bool upload_too_large = false;
    bool body_malformed = false;  // the body broke the message's framing, or ended in a trailer
    // What the head's check left for the handler (an upload's file path).
    std::string check_note;
};

// Percent-decoding of a header value ("+" stays).
std::string page_percent_decoded(std::string_view text);

// Takes what an event stream has queued; any thread may wake it.
class PageEventSource {
public:
    virtual ~PageEventSource() = default;
    // What is queued (at most a batch); `ended` once nothing more will come.
    virtual std::string take(bool& ended) = 0;
    // `wake` is to be called (from any thread) when something is queued or
    // the source ends; an empty function stops that.
    virtual void set_wake(std::function<void()> wake) = 0;
};

struct PageResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;
    // Bytes that outlive the server (an embedded file): written from where
    // they are, never copied per answer. Used when `body` is empty.
    std::string_view fixed_body;
    bool close = false;  // the last answer on its connection
    std::shared_ptr<PageEventSource> stream;  // set: the body is this event stream

    void set_header(std::string name, std::string value);
    void set_content(std::string text, std::string type)
    {
        body = std::move(text);
        fixed_body = {};
        content_type = std::move(type);
    }
    void set_fixed_content(std::string_view bytes, std::string type)
    {
        body.clear();
        fixed_body = bytes;
        content_type = std::move(type);
    }
};

// What the check of a head decided.
struct PageHead {
    using Step = std::function<void(PageRequest& req, PageResponse& res, PageHead& head)>;
    bool answered = false;  // the response is made: written at once, body unread
    bool trusted = false;   // the request showed the credential
    int upload_fd = -1;     // the body goes into this descriptor (the server closes it)
    // Set by the check for what it may not do on the loop (a file, a lock
    // held for long): run on a worker, which may decide the three above,
    // before the request goes on.
    Step worker_step;
};

class PageHttpServer {
public:
    // On the loop's thread, once a head is read; nothing of its body is read
    // yet. It never blocks: what may is left to `head.worker_step`. Most
    // heads that show no credential are refused here, without a hand-over
    // to a worker and back for each.
    using HeadCheck = PageHead::Step;
    // On a worker, once a request that the check let go on has its body.
    using Handler = std::function<void(PageRequest& req, PageResponse& res)>;

    explicit PageHttpServer(PageHttpLimits limits = {});
    ~PageHttpServer();
    PageHttpServer(const PageHttpServer&) = delete;
    PageHttpServer& operator=(const PageHttpServer&) = delete;

    // Binds `address`:`port` (0: any free port); false with `error` set
    // (and `code`, when given, to the errno value).
    bool bind(const std::string& address, int port, std::string& error, int* code = nullptr);
    int port() const { return port_; }
    std::size_t max_connections() const { return limits_.max_connections; }
    // Serves on a thread of its own, handlers and checks' worker steps on
    // `workers` threads; `decorate` adds the headers every answer carries
    // (the server's own answers too: 400, 413).
    void start(HeadCheck check, Handler handler, std::function<void(PageResponse&)> decorate, std::size_t workers);
    // Ends every connection that waits for a request, lets those being
    // answered finish (a few seconds at most), and stops.
    void stop();

private:
    class Loop;
    PageHttpLimits limits_;
    std::unique_ptr<Loop> loop_;
    int port_ = 0;
};

}  // namespace qor::console
