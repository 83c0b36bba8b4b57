#include "console/PageHttp.h"

#include "console/PageRoom.h"
#include "core/AppState.h"
#include "platform/SocketOwner.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <list>
#include <optional>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace qor::console {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Descriptors kept for the rest of the process (files, pipes, peers).
constexpr std::size_t kReservedDescriptors = 512;
// The most read from the socket at once while a head comes in.
constexpr std::size_t kHeadReadSize = 8192;
constexpr std::size_t kUploadPiece = 64u << 10;
// Once this many connections were open at a time, memory freed by them is
// given back to the system when most of them have ended.
constexpr std::size_t kTrimAfter = 256;
// Seconds the system may hold a new connection for its first bytes (see bind).
constexpr int kDeferAccept = 1;
const boost::system::error_category& kHttpErrors = http::make_error_code(http::error::bad_chunk).category();

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s, bool plus_is_space)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Raises the soft descriptor limit towards what the connection limit needs
// (never past the hard one); the limit the descriptors then allow.
std::size_t connections_the_descriptors_allow(std::size_t wanted)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::min<std::size_t>(wanted, 64);
    const rlim_t need = static_cast<rlim_t>(wanted + kReservedDescriptors);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return wanted;
    const std::size_t cur = static_cast<std::size_t>(rl.rlim_cur);
    return std::max<std::size_t>(64, cur > 2 * kReservedDescriptors ? cur - kReservedDescriptors : cur / 2);
}

// Whether the system answers a full queue of half-open connections with SYN
// cookies (rather than dropping the connects beyond it).
bool syn_cookies_on()
{
    std::ifstream in("/proc/sys/net/ipv4/tcp_syncookies");
    int value = 0;
    return in >> value && value != 0;
}

}  // namespace

std::string PageRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (qor::ascii_iequals(n, name)) return v;
    return {};
}

std::size_t PageRequest::header_count(std::string_view name) const
{
    std::size_t count = 0;
    for (const auto& h : headers) count += qor::ascii_iequals(h.first, name) ? 1 : 0;
    return count;
}

std::string PageRequest::param(std::string_view name) const
{
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (percent_decoded(pair.substr(0, eq), true) != name) continue;
        return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), true);
    }
    return {};
}

void PageResponse::set_header(std::string name, std::string value)
{
    for (auto& h : headers)
        if (qor::ascii_iequals(h.first, name)) {
            h.second = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string page_percent_decoded(std::string_view text) { return percent_decoded(text, false); }

class PageHttpServer::Loop {
public:
    struct Connection;

    explicit Loop(const PageHttpLimits& limits) : limits_(limits) {}

    // Shared with the event streams' wake-ups, which a sender may still hold
    // for a moment after the server stopped.
    std::shared_ptr<net::io_context> io_owner_ = std::make_shared<net::io_context>(1);
    net::io_context& io_ = *io_owner_;
    tcp::acceptor acceptor_{io_};
    net::steady_timer retry_{io_};  // accepting again after it failed
    net::steady_timer grace_{io_};  // the end of stopping
    std::optional<net::thread_pool> pool_;
    std::thread thread_;
    PageHttpLimits limits_;
    HeadCheck check_;
    Handler handler_;
    std::function<void(PageResponse&)> decorate_;
    // Every open connection by the user who owns its peer, and those of
    // them that may be ended for room (see PageRoom.h): those whose last
    // answer is written, and those that have never shown the credential and
    // wait for a request, read it, or have their answer without the
    // credential written. A request being checked or handled is not a
    // candidate.
    PageRoom<Connection> room_;
    SocketOwner owners_;
    // Connections that have shown the credential, waiting for their next
    // request or reading it: never ended for room, only at stop.
    std::list<Connection*> kept_;
    std::size_t open_ = 0;
    std::size_t open_peak_ = 0;  // since memory was last given back
    bool paused_ = false;  // at the limit with nobody to end: accepting waits
    bool resume_posted_ = false;
    bool stopping_ = false;
    // What answered connections still receive is read into this and dropped.
    std::vector<char> discard_ = std::vector<char>(16u << 10);

    void accept();
    std::optional<uid_t> peer_owner(tcp::socket& s);
    bool make_room();
    void room_may_be_made();
    void connection_ended();
    void stop();
};

struct PageHttpServer::Loop::Connection : std::enable_shared_from_this<Connection> {
    Connection(Loop& loop, tcp::socket socket)
        : loop(loop), sock(std::move(socket)), timer(loop.io_), connected(Clock::now())
    {
    }
    ~Connection()
    {
        if (res.stream) res.stream->set_wake({});
        if (head.upload_fd >= 0) ::close(head.upload_fd);
    }

    Loop& loop;
    tcp::socket sock;
    net::steady_timer timer;
    std::uint64_t timer_round = 0;
    Clock::time_point connected;
    bool first = true;        // no request on it yet
    bool shown_credential = false;  // a request on it showed the credential
    bool over = false;        // its last answer is with the system
    bool closed = false;
    PageRoom<Connection>::Seat seat;  // its user, and whether it may be ended for room
    bool kept = false;  // in the loop's kept_ list
    std::list<Connection*>::iterator kept_at;
    boost::beast::flat_buffer buf;
    std::size_t budget = 0;   // bytes this request may still read without the credential

    std::optional<http::request_parser<http::empty_body>> head_parser;
    std::optional<http::request_parser<http::string_body>> body_parser;
    std::optional<http::request_parser<http::buffer_body>> upload_parser;
    std::vector<char> piece;
    std::size_t head_fields = 0;
    unsigned version = 11;
    bool client_keeps = true;

    PageRequest req;
    PageResponse res;
    PageHead head;
    std::optional<http::response<http::span_body<const char>>> answer;

    // An event stream.
    std::optional<http::response<http::empty_body>> stream_head;
    std::optional<http::response_serializer<http::empty_body>> stream_sr;
    std::optional<net::steady_timer> ping;
    std::string stream_out;
    bool stream_writing = false;
    bool ping_due = false;
    char scratch[512];

    // The connection ends at `when` unless the timer is set again before;
    // one that is over is closed as room is made (the system still sends
    // what it holds).
    void arm(Clock::time_point when)
    {
        const std::uint64_t round = ++timer_round;
        timer.expires_at(when);
        timer.async_wait([self = shared_from_this(), round](const error_code& ec) {
            if (ec || round != self->timer_round) return;
            if (self->over) self->close_socket(false);
            else self->end();
        });
    }
    void disarm()
    {
        ++timer_round;
        timer.cancel();
    }

    // Joins the back of its user's answered or waiting connections (a
    // candidate for room), or the loop's kept ones (see Loop).
    void list_answered()
    {
        unkeep();
        loop.room_.answered(this, seat);
        loop.room_may_be_made();
    }
    void list_waiting()
    {
        if (loop.room_.in_waiting(seat)) return;
        unkeep();
        loop.room_.waiting(this, seat);
        loop.room_may_be_made();
    }
    void list_kept()
    {
        loop.room_.unlist(seat);
        if (kept) return;
        kept_at = loop.kept_.insert(loop.kept_.end(), this);
        kept = true;
    }
    void unkeep()
    {
        if (!kept) return;
        loop.kept_.erase(kept_at);
        kept = false;
    }
    void unlist()
    {
        loop.room_.unlist(seat);
        unkeep();
    }
    // A byte came in: of its user's waiting connections it is now the one
    // silent shortest.
    void touch()
    {
        if (loop.room_.in_waiting(seat)) loop.room_.waiting(this, seat);
    }

    // Ends the connection at once: on a deadline, an error, to make room,
    // at stop. Whatever is still queued for the peer is dropped (a reset).
    void end() { close_socket(queued() > 0); }

    // Bytes written that the peer has not taken yet.
    int queued()
    {
        int n = 0;
        return ::ioctl(sock.native_handle(), SIOCOUTQ, &n) == 0 ? n : 0;
    }

    // The last answer is with the system, which sends it on by itself: the
    // connection is over. It keeps no buffer and no request; it is closed
    // as soon as the peer closes, at once when room is needed, at the end
    // of `answered_time` (either way the system still sends what it
    // holds), or when the peer goes on sending past what one request may
    // send without the credential (what it sent is dropped unread).
    void finish()
    {
        if (closed) return;
        error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        over = true;
        std::size_t allowance = head.trusted ? loop.limits_.untrusted_bytes : budget;
        release();
        list_answered();
        arm(Clock::now() + loop.limits_.answered_time);
        drop_input(allowance);
    }

    // Frees what the request and its answer held.
    void release()
    {
        if (res.stream) res.stream->set_wake({});
        req = PageRequest{};
        res = PageResponse{};
        answer.reset();
        head_parser.reset();
        body_parser.reset();
        upload_parser.reset();
        stream_head.reset();
        stream_sr.reset();
        ping.reset();
        std::vector<char>().swap(piece);
        std::string().swap(stream_out);
        buf.clear();
        buf.shrink_to_fit();
    }

    void drop_input(std::size_t allowance)
    {
        auto& into = loop.discard_;
        sock.async_read_some(net::buffer(into.data(), std::min(into.size(), allowance + 1)),
                             [self = shared_from_this(), allowance](const error_code& ec, std::size_t n) {
                                 if (self->closed) return;
                                 if (ec || n > allowance) return self->close_socket(false);
                                 self->drop_input(allowance - n);
                             });
    }

    void close_socket(bool reset)
    {
        if (closed) return;
        closed = true;
        unkeep();
        loop.room_.leave(seat);
        disarm();
        if (ping) ping->cancel();
        if (res.stream) res.stream->set_wake({});
        if (head.upload_fd >= 0) {
            ::close(head.upload_fd);
            head.upload_fd = -1;
        }
        error_code ec;
        if (reset) sock.set_option(net::socket_base::linger(true, 0), ec);
        sock.close(ec);
        loop.connection_ended();
    }

    // Waits for the next request: the first from connect within the
    // untrusted time, a later one's first byte within the keep-alive time.
    // A connection that has shown the credential is bounded by these
    // timers alone: while it reads or waits for a request it is never
    // ended for room.
    void wait_request()
    {
        if (shown_credential) list_kept();
        else list_waiting();
        if (first) arm(connected + loop.limits_.untrusted_time);
        else arm(Clock::now() + loop.limits_.keep_alive_time);
        if (buf.size() > 0) {
            begin_head();
            return;
        }
        buf.shrink_to_fit();  // an idle connection holds no buffer
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (self->closed) return;
            if (ec) return self->end();
            self->begin_head();
        });
    }

    void begin_head()
    {
        if (!first) arm(Clock::now() + loop.limits_.untrusted_time);
        req = PageRequest{};
        res = PageResponse{};
        head = PageHead{};
        answer.reset();
        body_parser.reset();
        upload_parser.reset();
        head_parser.emplace();
        head_parser->header_limit(static_cast<std::uint32_t>(loop.limits_.max_head_bytes));
        // The length is judged once the head is checked.
        head_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        budget = loop.limits_.untrusted_bytes;
        read_head();
    }

    void read_head()
    {
        if (buf.size() > 0) {
            error_code ec;
            const std::size_t used = head_parser->put(buf.data(), ec);
            buf.consume(used);
            if (ec && ec != http::error::need_more) return malformed();
            if (head_parser->is_header_done()) return got_head();
        }
        if (budget == 0) return end();
        const std::size_t want = std::min(budget, kHeadReadSize);
        sock.async_read_some(buf.prepare(want), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            if (self->closed) return;
            if (ec) return self->end();
            self->buf.commit(n);
            self->budget -= std::min(self->budget, n);
            self->touch();
            self->read_head();
        });
    }

    // The parser rejected the request: one answer, then the end.
    void malformed(const char* text = "Bad request\n")
    {
        unlist();
        res = PageResponse{};
        res.status = 400;
        res.set_content(text, "text/plain; charset=utf-8");
        res.close = true;
        write_answer();
    }

    void too_large()
    {
        res = PageResponse{};
        res.status = 413;
        res.set_content("The request is too large\n", "text/plain; charset=utf-8");
        res.close = true;
        write_answer();
    }

    void got_head()
    {
        unlist();
        first = false;
        auto& m = head_parser->get();
        version = m.version();
        client_keeps = m.keep_alive();
        req.method = std::string(m.method_string());
        req.target = std::string(m.target());
        req.path = req.target.substr(0, req.target.find('?'));
        for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        head_fields = req.headers.size();
        if (req.has_header("Transfer-Encoding")) {
            // A body whose last coding is not chunked has no end the server
            // can find; an HTTP/1.0 client may not frame one at all, so its
            // connection carries nothing more.
            if (!head_parser->chunked()) return malformed();
            if (version < 11) client_keeps = false;
        }
        run_check_step(loop.check_);
        if (!head.worker_step) return checked();
        net::post(*loop.pool_, [self = shared_from_this()] {
            PageHead::Step step = std::move(self->head.worker_step);
            self->head.worker_step = nullptr;
            self->run_check_step(step);
            net::post(self->loop.io_, [self] { self->checked(); });
        });
    }

    // A check that fails answers 500.
    void run_check_step(const PageHead::Step& step)
    {
        try {
            step(req, res, head);
        } catch (...) {
            res = PageResponse{};
            res.status = 500;
            head.answered = true;
            head.worker_step = nullptr;
        }
    }

    void checked()
    {
        if (closed) return;
        if (head.answered || !head.trusted) {
            // A refusal, or a request without the credential: its body (if
            // any) stays unread, and its answer is the last. Nothing more is
            // read from it, so a client that does not take its answer holds
            // no read buffer meanwhile.
            res.close = true;
            head_parser.reset();
            buf.clear();
            buf.shrink_to_fit();
            if (head.answered) return write_answer();
            return handle();
        }
        shown_credential = true;
        arm(Clock::now() + loop.limits_.trusted_io_time);
        if (head_parser->is_done()) return handle();
        if (head_parser->content_length() && *head_parser->content_length() > loop.limits_.max_body_bytes) {
            if (head.upload_fd >= 0) {
                req.upload_too_large = true;
                res.close = true;
                return handle();
            }
            return too_large();
        }
        if (qor::ascii_iequals(req.header("Expect"), "100-continue")) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(sock, net::buffer(kContinue, sizeof kContinue - 1),
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                                 if (self->closed) return;
                                 if (ec) return self->end();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body()
    {
        if (head.upload_fd >= 0) {
            upload_parser.emplace(std::move(*head_parser));
            upload_parser->body_limit(loop.limits_.max_body_bytes);
            piece.resize(kUploadPiece);
            req.upload_ok = true;
            return read_upload();
        }
        body_parser.emplace(std::move(*head_parser));
        body_parser->body_limit(loop.limits_.max_body_bytes);
        http::async_read(sock, buf, *body_parser, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->closed) return;
            if (ec == http::error::body_limit) return self->too_large();
            if (ec && ec.category() == kHttpErrors) return self->malformed();
            if (ec) return self->end();
            auto& m = self->body_parser->get();
            if (static_cast<std::size_t>(std::distance(m.begin(), m.end())) != self->head_fields)
                return self->malformed("A trailer is not taken\n");
            self->req.body = std::move(m.body());
            self->handle();
        });
    }

    // An upload goes to its descriptor piece by piece as it arrives.
    void read_upload()
    {
        auto& body = upload_parser->get().body();
        body.data = piece.data();
        body.size = piece.size();
        http::async_read_some(sock, buf, *upload_parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->closed) return;
            if (ec == http::error::need_buffer) ec = {};
            auto& body = self->upload_parser->get().body();
            const std::size_t got = self->piece.size() - body.size;
            for (std::size_t done = 0; self->req.upload_ok && done < got;) {
                const ssize_t n = ::write(self->head.upload_fd, self->piece.data() + done, got - done);
                if (n <= 0) self->req.upload_ok = false;
                else done += static_cast<std::size_t>(n);
            }
            self->req.upload_bytes += got;
            if (ec == http::error::body_limit) {
                self->req.upload_ok = false;
                self->req.upload_too_large = true;
                self->res.close = true;
                return self->handle();
            }
            if (ec && ec.category() == kHttpErrors) {
                self->req.upload_ok = false;
                self->req.body_malformed = true;
                self->res.close = true;
                return self->handle();
            }
            if (ec) return self->end();
            if (!self->upload_parser->is_done()) return self->read_upload();
            auto& m = self->upload_parser->get();
            if (static_cast<std::size_t>(std::distance(m.begin(), m.end())) != self->head_fields) {
                self->req.upload_ok = false;
                self->req.body_malformed = true;
                self->res.close = true;
            }
            self->handle();
        });
    }

    void handle()
    {
        if (head.upload_fd >= 0) {
            // The handler finishes the file (and closes it).
            req.upload_fd = head.upload_fd;
            head.upload_fd = -1;
        }
        net::post(*loop.pool_, [self = shared_from_this()] {
            const bool close = self->res.close;
            try {
                self->loop.handler_(self->req, self->res);
            } catch (...) {
                self->res = PageResponse{};
                self->res.status = 500;
            }
            self->res.close = self->res.close || close;
            net::post(self->loop.io_, [self] { self->write_answer(); });
        });
    }

    void set_headers(http::fields& f)
    {
        if (loop.decorate_) loop.decorate_(res);
        for (const auto& [n, v] : res.headers) f.insert(n, v);
        if (!res.content_type.empty()) f.set(http::field::content_type, res.content_type);
    }

    void write_answer()
    {
        if (closed) return;
        if (res.stream) return start_stream();
        const bool keep = head.trusted && !res.close && client_keeps && !loop.stopping_;
        answer.emplace(static_cast<http::status>(res.status), version == 10 ? 10 : 11);
        set_headers(*answer);
        // The body stays where it is (the response, or the embedded file)
        // until the answer is written.
        if (!res.body.empty()) answer->body() = {res.body.data(), res.body.size()};
        else answer->body() = {res.fixed_body.data(), res.fixed_body.size()};
        answer->prepare_payload();
        if (keep) answer->keep_alive(true);
        else answer->set(http::field::connection, "close");
        if (head.trusted) arm(Clock::now() + loop.limits_.trusted_io_time);
        // An answer without the credential is written under the request's
        // deadline; a peer that does not take it may be ended for room.
        else list_waiting();
        http::async_write(sock, *answer, [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
            if (self->closed) return;
            if (ec) return self->end();
            if (!keep) return self->finish();
            self->answer.reset();
            self->wait_request();
        });
    }

    void start_stream()
    {
        stream_head.emplace(static_cast<http::status>(res.status), 11);
        set_headers(*stream_head);
        stream_head->set(http::field::connection, "close");
        stream_head->chunked(true);
        stream_sr.emplace(*stream_head);
        arm(Clock::now() + loop.limits_.trusted_io_time);
        http::async_write_header(sock, *stream_sr, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->closed) return;
            if (ec) return self->end();
            self->disarm();
            std::weak_ptr<Connection> weak = self;
            std::weak_ptr<net::io_context> io = self->loop.io_owner_;
            self->res.stream->set_wake([weak, io] {
                if (auto running = io.lock())
                    net::post(*running, [weak] {
                        if (auto s = weak.lock()) s->flush_stream();
                    });
            });
            self->watch_peer();
            self->ping.emplace(self->loop.io_);
            self->schedule_ping();
            self->flush_stream();
        });
    }

    // The page sends nothing on its stream; a read ends when it goes.
    void watch_peer()
    {
        sock.async_read_some(net::buffer(scratch), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->closed) return;
            if (ec) return self->end();
            self->watch_peer();
        });
    }

    void schedule_ping()
    {
        ping->expires_after(loop.limits_.stream_ping);
        ping->async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->closed) return;
            self->ping_due = true;
            self->flush_stream();
            self->schedule_ping();
        });
    }

    void flush_stream()
    {
        if (closed || stream_writing) return;
        bool ended = false;
        stream_out = res.stream->take(ended);
        if (stream_out.empty() && ping_due) stream_out = ": ping\n\n";
        ping_due = false;
        if (stream_out.empty() && !ended) return;
        stream_writing = true;
        arm(Clock::now() + loop.limits_.trusted_io_time);
        auto done = [self = shared_from_this(), ended](const error_code& ec, std::size_t) {
            if (self->closed) return;
            if (ec) return self->end();
            self->stream_writing = false;
            self->disarm();
            if (!ended) return self->flush_stream();
            self->stream_writing = true;
            self->arm(Clock::now() + self->loop.limits_.trusted_io_time);
            net::async_write(self->sock, http::make_chunk_last(),
                             [self](const error_code& e, std::size_t) {
                                 if (e) self->end();
                                 else self->finish();
                             });
        };
        if (stream_out.empty()) done({}, 0);
        else net::async_write(sock, http::make_chunk(net::buffer(stream_out)), std::move(done));
    }
};

void PageHttpServer::Loop::accept()
{
    if (stopping_) return;
    if (open_ >= limits_.max_connections && !make_room()) {
        paused_ = true;
        return;
    }
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
            // Out of descriptors: room is made as at the limit, and
            // accepting goes on a moment later.
            if (ec == boost::asio::error::no_descriptors || ec.value() == EMFILE || ec.value() == ENFILE)
                make_room();
            retry_.expires_after(std::chrono::milliseconds(ec == boost::asio::error::no_descriptors ? 10 : 100));
            retry_.async_wait([this](const error_code& e) {
                if (!e) accept();
            });
            return;
        }
        ++open_;
        open_peak_ = std::max(open_peak_, open_);
        auto c = std::make_shared<Connection>(*this, std::move(socket));
        room_.join(c->seat, peer_owner(c->sock));
        c->wait_request();
        accept();
    });
}

// The user who owns the peer socket of `s` (nullopt: cannot be told).
std::optional<uid_t> PageHttpServer::Loop::peer_owner(tcp::socket& s)
{
    error_code e1, e2;
    const tcp::endpoint local = s.local_endpoint(e1);
    const tcp::endpoint peer = s.remote_endpoint(e2);
    if (e1 || e2 || !local.address().is_v4() || !peer.address().is_v4()) return std::nullopt;
    return owners_.peer_owner(*reinterpret_cast<const sockaddr_in*>(local.data()),
                              *reinterpret_cast<const sockaddr_in*>(peer.data()));
}

// Ends one connection to make room (see PageRoom.h): of the user who holds
// the most, the oldest answered one (closed: the system still sends what
// it holds), else the one silent longest. False when none may go now.
bool PageHttpServer::Loop::make_room()
{
    Connection* c = room_.choose();
    if (!c) return false;
    if (c->over) c->close_socket(false);
    else c->end();
    return true;
}

// A connection may now be ended for room: accepting goes on if it waited.
void PageHttpServer::Loop::room_may_be_made()
{
    if (!paused_ || resume_posted_ || stopping_) return;
    resume_posted_ = true;
    net::post(io_, [this] {
        resume_posted_ = false;
        if (!paused_ || stopping_) return;
        paused_ = false;
        accept();
    });
}

void PageHttpServer::Loop::connection_ended()
{
    --open_;
    if (stopping_) {
        if (open_ == 0) {
            grace_.cancel();
            io_.stop();
        }
        return;
    }
    // After a flood, the memory its connections used goes back.
    if (open_peak_ >= kTrimAfter && open_ * 4 < open_peak_) {
        open_peak_ = open_;
        ::malloc_trim(0);
    }
    if (paused_) {
        paused_ = false;
        accept();
    }
}

void PageHttpServer::Loop::stop()
{
    net::post(io_, [this] {
        stopping_ = true;
        error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
        std::vector<Connection*> candidates;
        room_.each_candidate([&](Connection* c) { candidates.push_back(c); });
        for (Connection* c : candidates) {
            if (c->over) c->close_socket(false);
            else c->end();
        }
        while (!kept_.empty()) kept_.front()->end();
        if (open_ == 0) {
            io_.stop();
            return;
        }
        grace_.expires_after(std::chrono::seconds(3));
        grace_.async_wait([this](const error_code& e) {
            if (!e) io_.stop();
        });
    });
    if (thread_.joinable()) thread_.join();
    if (pool_) pool_->join();
}

PageHttpServer::PageHttpServer(PageHttpLimits limits) : limits_(limits) {}

PageHttpServer::~PageHttpServer() { stop(); }

bool PageHttpServer::bind(const std::string& address, int port, std::string& error, int* code)
{
    limits_.max_connections = connections_the_descriptors_allow(limits_.max_connections);
    loop_ = std::make_unique<Loop>(limits_);
    error_code ec;
    const auto ip = net::ip::make_address(address, ec);
    if (!ec) {
        const tcp::endpoint at(ip, static_cast<unsigned short>(port));
        loop_->acceptor_.open(at.protocol(), ec);
        if (!ec) loop_->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) loop_->acceptor_.bind(at, ec);
        if (!ec) loop_->acceptor_.listen(net::socket_base::max_listen_connections, ec);
        // While the system answers a full queue of half-open connections
        // with SYN cookies, it holds each new connection until its first
        // bytes come (for kDeferAccept at most) before the console sees it:
        // a flood of idle connections then waits there and costs the loop
        // nothing, and beyond that queue every connect, the administrator's
        // among them, comes in by a cookie at once. Without cookies the
        // connections held there would fill that queue and the connects
        // beyond it would be dropped, so none is held. Who goes for room is
        // decided by the owners alone either way.
        if (!ec && syn_cookies_on()) {
            const int secs = kDeferAccept;
            ::setsockopt(loop_->acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs);
        }
    }
    if (ec) {
        if (code) *code = ec.value();
        error = "cannot listen on " + address + (port > 0 ? ":" + std::to_string(port) : std::string()) + ": " +
                ec.message();
        loop_.reset();
        return false;
    }
    port_ = loop_->acceptor_.local_endpoint().port();
    return true;
}

void PageHttpServer::start(HeadCheck check, Handler handler, std::function<void(PageResponse&)> decorate,
                           std::size_t workers)
{
    if (!loop_) return;
    loop_->decorate_ = std::move(decorate);
    loop_->check_ = std::move(check);
    loop_->handler_ = std::move(handler);
    loop_->pool_.emplace(std::max<std::size_t>(1, workers));
    loop_->accept();
    loop_->thread_ = std::thread([l = loop_.get()] { l->io_.run(); });
}

void PageHttpServer::stop()
{
    if (!loop_) return;
    if (loop_->thread_.joinable()) loop_->stop();
    loop_.reset();
}

}  // namespace qor::console
