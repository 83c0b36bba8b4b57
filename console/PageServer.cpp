#include "console/PageServer.h"

#include "console/PageAccess.h"
#include "console/PageHttp.h"
#include "console/Resources.h"
#include "core/AppState.h"
#include "core/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <random>
#include <unistd.h>

namespace qor::console {

namespace {

// The header that carries the page's session secret on every call, and the
// one that carries a one-time token to its exchange.
constexpr const char* kSecretHeader = "X-Qor-Console";
constexpr const char* kTokenHeader = "X-Qor-Token";
// Scripts only from this server, none inline and no eval; styles may be set
// by the page script; frames only from this server.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'self'; frame-ancestors 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'";
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
constexpr std::size_t kMaxQueuedEvents = 20000;
// What a page that shows a spent token says.
constexpr const char* kSpentTokenText =
    "This console address has been used already: each address opens one page. If this tab did not open it before, "
    "another program may have; quitting the console ends every secret it gave out. To open another page, open the "
    "launcher file the console printed when it started (xdg-open <file>), or reload a console page that is still "
    "open.\n";
// The largest request body taken (an upload included).
constexpr std::size_t kMaxRequestBody = 64u << 20;

std::string random_token() { return page_random_secret(); }

void common_headers(PageResponse& res)
{
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
}

// A refusal ends its connection: whatever body the request declared stays
// unread and must not be taken for the next request.
void refuse(PageResponse& res, int status, const char* text)
{
    res.status = status;
    common_headers(res);
    res.close = true;
    res.set_content(text, "text/plain; charset=utf-8");
}

// The headers the checks below read: a request that sends one of them twice
// could be read one way here and another way elsewhere, so it is refused.
bool checked_header_repeated(const PageRequest& req)
{
    for (const char* name :
         {"Host", "Origin", "Sec-Fetch-Site", kSecretHeader, kTokenHeader, "Content-Length", "Transfer-Encoding"})
        if (req.header_count(name) > 1) return true;
    return false;
}

// A request that announces a body: a length other than 0, or any transfer
// coding.
bool request_declares_body(const PageRequest& req)
{
    if (req.has_header("Transfer-Encoding")) return true;
    if (!req.has_header("Content-Length")) return false;
    const std::string length = req.header("Content-Length");
    return length.empty() || length.find_first_not_of('0') != std::string::npos;
}

// A file name as it may appear in a header or a stored name: letters,
// digits, ".", "-" and "_" (others become "_"), at most 100 characters, never
// starting with ".".
std::string safe_file_name(std::string_view name)
{
    std::string out;
    for (char c : name.substr(0, 100)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (std::isalnum(u) || c == '.' || c == '-' || c == '_') ? c : '_';
    }
    while (!out.empty() && out.front() == '.') out.front() = '_';
    return out.empty() ? std::string("file") : out;
}

// Leaves `step` to a worker (the check runs on the HTTP loop and never
// blocks), after what was left there before.
void on_worker(PageHead& head, PageHead::Step step)
{
    if (head.worker_step)
        step = [first = std::move(head.worker_step), then = std::move(step)](PageRequest& req, PageResponse& res,
                                                                             PageHead& h) {
            first(req, res, h);
            then(req, res, h);
        };
    head.worker_step = std::move(step);
}

}  // namespace

int page_privileged_port_limit()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first = 0;
    if (!(in >> first) || first < 0 || first > 65536) return 1024;
    return first;
}

bool page_fixed_port(std::string_view value, int privileged_below, int& port, std::string& error)
{
    port = 0;
    // The value as it may stand in one line of text.
    std::string shown;
    for (char c : value.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (value.size() > 40) shown += "...";
    const std::string refused = "QOR_CONSOLE_PORT=" + shown + " is refused: ";
    const std::string why = "or another local user could listen on it while the console is down and take over the "
                            "console's address in your browser; leave QOR_CONSOLE_PORT unset for a random port";
    const bool digits =
        !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string_view::npos;
    const int number = digits ? std::stoi(std::string(value)) : -1;
    if (number == 0) return true;
    if (privileged_below <= 1) {
        error = refused + "this system lets every user listen on every port (net.ipv4.ip_unprivileged_port_start is " +
                std::to_string(privileged_below) + "), so no fixed console port is safe, " + why;
        return false;
    }
    const std::string rule = "a fixed console port must be a number from 1 to " +
                             std::to_string(std::min(privileged_below, 65536) - 1) +
                             ", a port only root may listen on (below net.ipv4.ip_unprivileged_port_start, " +
                             std::to_string(privileged_below) + " here), ";
    if (number < 1 || number > 65535 || number >= privileged_below) {
        error = refused + rule + why;
        return false;
    }
    port = number;
    return true;
}

bool page_port_blocked_by_browsers(int port)
{
    // The bad ports of the web's fetch rules: browsers refuse to open an
    // http address on any of them (a console there could never be shown).
    static constexpr int kBlocked[] = {
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
        53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,
        119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,
        530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,
        1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679,
        6697, 10080};
    return std::find(std::begin(kBlocked), std::end(kBlocked), port) != std::end(kBlocked);
}

std::vector<int> page_random_port_choices(int privileged_below)
{
    std::vector<int> named, unnamed;
    for (int port = 1; port < std::min(privileged_below, 65536); ++port) {
        if (page_port_blocked_by_browsers(port)) continue;
        servent entry{}, *found = nullptr;
        char space[4096];
        const bool listed = ::getservbyport_r(htons(static_cast<std::uint16_t>(port)), "tcp", &entry, space,
                                              sizeof space, &found) == 0 && found;
        (listed ? named : unnamed).push_back(port);
    }
    return unnamed.empty() ? named : unnamed;
}

// Run by a user who may (root), the console listens on a random port only
// such a user may listen on, trying another while one is taken: no page of
// any other local user can ever have been served from its address. Run by
// anyone else, any free port, with a warning.
bool PageServer::bind_random_port(const std::string& address, std::string& error)
{
    const int below = page_privileged_port_limit();
    std::vector<int> ports = below > 1 ? page_random_port_choices(below) : std::vector<int>();
    std::shuffle(ports.begin(), ports.end(), std::mt19937(std::random_device{}()));
    bool allowed = !ports.empty();
    for (int port : ports) {
        int code = 0;
        if (http_->bind(address, port, error, &code)) return true;
        if (code == EACCES || code == EPERM) {
            allowed = false;
            break;
        }
        if (code != EADDRINUSE) return false;
    }
    if (allowed) {
        error = "cannot listen on " + address + ": every port below " + std::to_string(below) +
                " (net.ipv4.ip_unprivileged_port_start) that the console may use is taken";
        return false;
    }
    if (!http_->bind(address, 0, error)) return false;
    port_warning_ = "warning: the console listens on port " + std::to_string(http_->port()) +
                    ", which any local user may listen on: while the console is down, another user could take "
                    "its address in your browser; " +
                    (below > 1 ? std::string("run the console as root for a port only root may listen on")
                               : "net.ipv4.ip_unprivileged_port_start is " + std::to_string(below) +
                                     ", so no port is kept for root");
    return true;
}

namespace {
std::size_t g_test_max_connections = 0;
std::chrono::milliseconds g_test_untrusted_time{0};
}  // namespace

void page_server_set_test_bounds(std::size_t max_connections, std::chrono::milliseconds untrusted_time)
{
    g_test_max_connections = max_connections;
    g_test_untrusted_time = untrusted_time;
}

bool page_server_settings_from_environment(PageServerSettings& s, std::string& error)
{
    s = PageServerSettings{};
    s.max_connections = g_test_max_connections;
    s.untrusted_time = g_test_untrusted_time;
    if (const char* p = std::getenv("QOR_CONSOLE_PORT"); p && *p)
        if (!page_fixed_port(p, page_privileged_port_limit(), s.port, error)) return false;
    if (const char* h = std::getenv("QOR_CONSOLE_HOSTS"); h && *h) {
        std::string_view rest = h;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string one = UTL_str_trim_a(rest.substr(0, comma));
            if (!one.empty()) s.hosts.push_back(one);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return true;
}

bool page_host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts)
{
    if (host.empty()) return false;
    for (const std::string& a : allowed_hosts)
        if (qor::ascii_iequals(host, a)) return true;
    return false;
}

bool page_origin_allowed(std::string_view origin, bool origin_sent, std::string_view host, bool is_post)
{
    if (!origin_sent) return !is_post;
    std::string expected = "http://" + std::string(host);
    return qor::ascii_iequals(origin, expected);
}

// A document's queue of event frames, taken by its stream as it is written.
struct PageServer::Document final : PageEventSource {
    std::uint64_t id = 0;
    std::mutex mu;
    std::deque<std::string> events;
    bool closed = false;
    std::function<void()> wake;  // under mu

    // Called after events were queued or the document closed.
    void notify()
    {
        std::function<void()> w;
        {
            std::lock_guard<std::mutex> g(mu);
            w = wake;
        }
        if (w) w();
    }

    void close()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            closed = true;
        }
        notify();
    }

    std::string take(bool& ended) override
    {
        std::lock_guard<std::mutex> g(mu);
        std::string out;
        while (!events.empty() && out.size() < (256u << 10)) {
            out += events.front();
            events.pop_front();
        }
        ended = closed && events.empty();
        return out;
    }

    void set_wake(std::function<void()> w) override
    {
        std::lock_guard<std::mutex> g(mu);
        wake = std::move(w);
    }
};

PageServer::PageServer() = default;

PageServer::~PageServer() { stop(); }

std::string PageServer::url() const { return address_with(token_); }

std::uint64_t PageServer::current_document() const
{
    std::lock_guard<std::mutex> g(mu_);
    return current_ ? current_->id : 0;
}

bool PageServer::send(std::string_view event, const nlohmann::json& data)
{
    std::shared_ptr<Document> doc;
    {
        std::lock_guard<std::mutex> g(mu_);
        doc = current_;
    }
    if (!doc) return false;
    std::string frame = "event: " + std::string(event) + "\ndata: " +
                        data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
    {
        std::lock_guard<std::mutex> g(doc->mu);
        if (doc->closed) return false;
        if (doc->events.size() >= kMaxQueuedEvents) {
            // A page that stopped reading is given up: the stream ends and a
            // reload starts a fresh document.
            doc->closed = true;
        } else {
            doc->events.push_back(std::move(frame));
        }
    }
    doc->notify();
    return true;
}

std::string PageServer::add_download(const std::string& file_name, std::string content)
{
    std::string id = random_token().substr(0, 32);
    std::lock_guard<std::mutex> g(mu_);
    // Offers nobody fetched are not kept for ever.
    if (downloads_.size() >= 16) downloads_.erase(downloads_.begin());
    downloads_[id] = {file_name, std::move(content)};
    return "/download/" + id;
}

void PageServer::set_upload_folder(std::string folder)
{
    std::lock_guard<std::mutex> g(mu_);
    upload_folder_ = std::move(folder);
}

std::shared_ptr<PageServer::Document> PageServer::open_document()
{
    auto doc = std::make_shared<Document>();
    std::shared_ptr<Document> old;
    {
        std::lock_guard<std::mutex> g(mu_);
        doc->id = next_document_++;
        old = current_;
        current_ = doc;
    }
    if (old) {
        // The older page learns why its stream ends, so it does not take
        // over again by reconnecting.
        {
            std::lock_guard<std::mutex> g(old->mu);
            old->events.push_back("event: replaced\ndata: {}\n\n");
        }
        old->close();
    }
    return doc;
}

// The token of the address file or of the launcher for a secret, which the
// page keeps to itself. The exchange takes no body: one announced is refused
// unread, and so is everything without the right token, before any byte
// after the head is read.
void PageServer::exchange_token(const PageRequest& req, PageResponse& res, PageHead& head)
{
    head.answered = true;
    if (request_declares_body(req)) {
        refuse(res, 413, "Forbidden: the exchange takes no body\n");
        return;
    }
    PageExchange got = credentials_->exchange(req.header(kTokenHeader));
    if (got.use == PageTokenUse::spent) {
        refuse(res, 410, kSpentTokenText);
        return;
    }
    if (got.use != PageTokenUse::accepted) {
        refuse(res, 403, "Forbidden: open the console with the launcher file it printed when it started\n");
        return;
    }
    head.trusted = true;
    // The launcher file is renewed before the page has its secret.
    if (got.launcher) on_worker(head, [this](PageRequest&, PageResponse&, PageHead&) { renew_launcher(); });
    common_headers(res);
    // A body sent without a length is never read as a next request.
    res.close = true;
    res.set_content(nlohmann::json{{"secret", got.secret}}.dump(), "application/json");
}

// A renewal that fails (no randomness, no descriptor for the file) is tried
// again at the next request, so the launcher never stays spent.
void PageServer::renew_launcher()
{
    if (!on_launcher_) return;
    launcher_due_ = false;
    const std::string token = credentials_->new_launcher_token();
    if (token.empty() || !on_launcher_(address_with(token))) launcher_due_ = true;
}

std::string PageServer::address_with(const std::string& token) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token;
}

bool PageServer::start(const PageServerSettings& settings, std::string& error)
{
    token_ = random_token();
    if (token_.empty()) {
        error = "no random token could be made";
        return false;
    }
    credentials_ = std::make_unique<PageCredentials>(token_);
    PageHttpLimits limits;
    limits.max_body_bytes = kMaxRequestBody;
    if (settings.max_connections > 0) limits.max_connections = settings.max_connections;
    if (settings.untrusted_time.count() > 0) limits.untrusted_time = settings.untrusted_time;
    http_ = std::make_unique<PageHttpServer>(limits);
    if (settings.port > 0 ? !http_->bind(settings.address, settings.port, error)
                          : !bind_random_port(settings.address, error))
        return false;
    port_ = http_->port();
    hosts_ = settings.hosts;
    hosts_.push_back("127.0.0.1:" + std::to_string(port_));
    hosts_.push_back("localhost:" + std::to_string(port_));
    renew_launcher();
    const std::size_t workers = settings.threads > 1 ? static_cast<std::size_t>(settings.threads) : 2;
    http_->start([this](PageRequest& req, PageResponse& res, PageHead& head) { check_head(req, res, head); },
                 [this](PageRequest& req, PageResponse& res) { handle(req, res); }, common_headers, workers);
    return true;
}

// Everything decided from a request's head, before any byte of its body is
// read: the refusals, the token exchange, and whether it shows the
// credential. On the HTTP loop: what touches a file is left to a worker.
void PageServer::check_head(PageRequest& req, PageResponse& res, PageHead& head)
{
    if (launcher_due_.exchange(false))
        on_worker(head, [this](PageRequest&, PageResponse&, PageHead&) { renew_launcher(); });
    head.answered = true;
    if (checked_header_repeated(req)) return refuse(res, 400, "A header is sent twice\n");
    const std::string host = req.header("Host");
    if (!page_host_allowed(host, hosts_)) return refuse(res, 403, "Forbidden: unknown host name\n");
    const bool post = req.method == "POST";
    // An address that opened a page already says so where it would be
    // refused as coming from elsewhere (a copy of the launcher file, another
    // site's link): it carries nothing but a token that opens nothing any
    // more. Opened directly, the page itself says it.
    const bool spent = req.method == "GET" && req.path == "/" && credentials_->token_spent(req.param("token"));
    if (!page_origin_allowed(req.header("Origin"), req.has_header("Origin"), host, post))
        return spent ? refuse(res, 410, kSpentTokenText) : refuse(res, 403, "Forbidden: foreign origin\n");
    if (req.method != "GET" && !post) return refuse(res, 405, "Method not allowed\n");
    // The page, its scripts and style sheets: nothing secret and nothing
    // done; the page asks for its own credential once it runs. A page opened
    // from the launcher file arrives from another origin (the file), and is
    // let in with a token that is still open.
    const bool page = req.method == "GET" && (req.path == "/" || req.path.rfind("/res/", 0) == 0);
    const bool launched = page && req.path == "/" && credentials_->token_open(req.param("token"));
    if (!launched && !page_fetch_site_allowed(req.header("Sec-Fetch-Site"), req.has_header("Sec-Fetch-Site"), page))
        return spent ? refuse(res, 410, kSpentTokenText) : refuse(res, 403, "Forbidden: a request from another site\n");
    if (post && req.path == "/session") return exchange_token(req, res, head);
    if (page || req.path == "/session") {
        // Nothing that has shown no credential is given a body to send. Its
        // answer is still written under the bounds of a connection without
        // the credential, and ends that connection.
        if (request_declares_body(req)) return refuse(res, 400, "A page request has no body\n");
        head.answered = false;
        return;
    }
    // The event stream opens with a one-time ticket (a stream cannot send
    // headers); everything else carries the page's secret.
    const bool shown = req.path == "/events" ? credentials_->take_ticket(req.param("ticket"))
                                             : credentials_->session_valid(req.header(kSecretHeader));
    if (!shown)
        return refuse(res, 403, "Forbidden: open the console with the launcher file it printed when it started\n");
    head.trusted = true;
    if (post && req.path == "/upload")
        return on_worker(head, [this](PageRequest& q, PageResponse& r, PageHead& h) { open_upload(q, r, h); });
    head.answered = false;
}

// An upload goes straight to its file as it arrives, never whole into
// memory; the file is made before any of the body is read.
void PageServer::open_upload(PageRequest& req, PageResponse& res, PageHead& head)
{
    std::string folder;
    {
        std::lock_guard<std::mutex> g(mu_);
        folder = upload_folder_;
    }
    if (folder.empty()) return refuse(res, 503, "Uploads are not possible now\n");
    // The page sends the file itself as the body; a form is not read.
    if (req.header("Content-Type").rfind("multipart/form-data", 0) == 0)
        return refuse(res, 400, "The file must be the request body\n");
    req.check_note = folder + "/" + std::string(kUploadFilePrefix) + random_token().substr(0, 16) + "-" +
                     safe_file_name(page_percent_decoded(req.header("X-File-Name")));
    int fd = ::open(req.check_note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return refuse(res, 500, "The file could not be stored\n");
    head.upload_fd = fd;
    head.answered = false;
}

void PageServer::serve_file(const std::string& path, PageResponse& res)
{
    const EmbeddedFile* f = find_embedded_file(path);
    if (!f) return refuse(res, 404, "Not found\n");
    common_headers(res);
    res.set_fixed_content(f->body, std::string(embedded_content_type(path)));
}

void PageServer::handle(PageRequest& req, PageResponse& res)
{
    const bool get = req.method == "GET";
    const std::string& path = req.path;
    if (get && path == "/") return serve_file("/res/main.html", res);
    if (get && path.rfind("/res/", 0) == 0 && path.size() > 5 &&
        path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-", 5) ==
            std::string::npos)
        return serve_file(path, res);
    if (!get && path == "/ticket") {
        std::string ticket = credentials_->new_ticket();
        if (ticket.empty()) return refuse(res, 503, "No ticket could be made\n");
        common_headers(res);
        return res.set_content(nlohmann::json{{"ticket", ticket}}.dump(), "application/json");
    }
    if (get && path == "/events") return open_stream(res);
    if (!get && path == "/click") {
        common_headers(res);
        PageClick click;
        if (!parse_page_click(req.body, click)) {
            res.status = 400;
            return res.set_content("Bad click\n", "text/plain");
        }
        // Answered at once; the handler runs later on the console loop.
        if (!click.id.empty() && on_click_) on_click_(std::move(click));
        res.status = 204;
        return;
    }
    constexpr std::string_view kDownload = "/download/";
    if (get && path.size() == kDownload.size() + 32 && path.rfind(kDownload, 0) == 0 &&
        path.find_first_not_of("0123456789abcdef", kDownload.size()) == std::string::npos) {
        std::pair<std::string, std::string> file;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = downloads_.find(path.substr(kDownload.size()));
            if (it == downloads_.end()) return refuse(res, 404, "Not found\n");
            file = std::move(it->second);
            downloads_.erase(it);
        }
        common_headers(res);
        res.set_header("Content-Disposition", "attachment; filename=\"" + safe_file_name(file.first) + "\"");
        return res.set_content(std::move(file.second), "application/octet-stream");
    }
    if (!get && path == "/upload" && req.upload_fd >= 0) return finish_upload(req, res);
    refuse(res, 404, "Not found\n");
}

void PageServer::open_stream(PageResponse& res)
{
    if (stopping_) return refuse(res, 503, "The console is ending\n");
    auto doc = open_document();
    common_headers(res);
    res.set_header("X-Accel-Buffering", "no");
    res.content_type = "text/event-stream";
    // The page learns its document number first; everything after it is in
    // the order the program sent it.
    {
        std::lock_guard<std::mutex> g(doc->mu);
        doc->events.push_front("event: hello\ndata: {\"document\":" + std::to_string(doc->id) + "}\n\n");
    }
    if (on_document_) on_document_(doc->id);
    res.stream = doc;
}

// A failed or oversized upload leaves no file behind.
void PageServer::finish_upload(PageRequest& req, PageResponse& res)
{
    const bool ok = req.upload_ok && ::fsync(req.upload_fd) == 0;
    ::close(req.upload_fd);
    req.upload_fd = -1;
    if (!ok) {
        ::unlink(req.check_note.c_str());
        if (req.upload_too_large) return refuse(res, 413, "The file is too large\n");
        if (req.body_malformed) return refuse(res, 400, "The upload is malformed\n");
        return refuse(res, 500, "The file could not be stored\n");
    }
    common_headers(res);
    res.set_content(nlohmann::json{{"path", req.check_note}}.dump(), "application/json");
}

void PageServer::stop()
{
    stopping_ = true;
    std::shared_ptr<Document> doc;
    {
        std::lock_guard<std::mutex> g(mu_);
        doc = current_;
        current_.reset();
    }
    if (doc) doc->close();
    // Connections waiting for a request end now; the rest finish their
    // answers (the stream's is its last frames).
    if (http_) http_->stop();
}

}  // namespace qor::console
