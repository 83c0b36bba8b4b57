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

void common_headers(httplib::Response& res)
{
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
}

// A refusal ends its connection: whatever body the request declared stays
// unread and must not be taken for the next request.
void refuse(httplib::Response& res, int status, const char* text)
{
    res.status = status;
    common_headers(res);
    PageHttpServer::close_after_answer();
    res.set_content(text, "text/plain; charset=utf-8");
}

// The headers the checks below read: a request that sends one of them twice
// could be read one way here and another way elsewhere, so it is refused.
bool checked_header_repeated(const httplib::Request& req)
{
    for (const char* name :
         {"Host", "Origin", "Sec-Fetch-Site", kSecretHeader, kTokenHeader, "Content-Length", "Transfer-Encoding"})
        if (req.get_header_value_count(name) > 1) return true;
    return false;
}

// A request that announces a body: a length other than 0, or any transfer
// coding.
bool request_declares_body(const httplib::Request& req)
{
    if (req.has_header("Transfer-Encoding")) return true;
    if (!req.has_header("Content-Length")) return false;
    const std::string length = req.get_header_value("Content-Length");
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

bool page_server_settings_from_environment(PageServerSettings& s, std::string& error)
{
    s = PageServerSettings{};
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

struct PageServer::Document {
    std::uint64_t id = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> events;
    bool closed = false;

    void close()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            closed = true;
        }
        cv.notify_all();
    }
};

PageServer::PageServer() : http_(std::make_unique<PageHttpServer>()) {}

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
    doc->cv.notify_all();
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
void PageServer::exchange_token(const httplib::Request& req, httplib::Response& res)
{
    if (request_declares_body(req)) {
        refuse(res, 413, "Forbidden: the exchange takes no body\n");
        return;
    }
    PageExchange got = credentials_->exchange(req.get_header_value(kTokenHeader));
    if (got.use == PageTokenUse::spent) {
        refuse(res, 410, kSpentTokenText);
        return;
    }
    if (got.use != PageTokenUse::accepted) {
        refuse(res, 403, "Forbidden: open the console with the launcher file it printed when it started\n");
        return;
    }
    http_->mark_trusted();
    if (got.launcher) renew_launcher();
    common_headers(res);
    // A body sent without a length is never read as a next request.
    PageHttpServer::close_after_answer();
    res.set_content(nlohmann::json{{"secret", got.secret}}.dump(), "application/json");
}

void PageServer::renew_launcher()
{
    if (!on_launcher_) return;
    const std::string token = credentials_->new_launcher_token();
    if (!token.empty()) on_launcher_(address_with(token));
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
    const std::size_t threads = settings.threads > 1 ? static_cast<std::size_t>(settings.threads) : 2;
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Connections without the credential never take more than half the
    // workers: a request that shows it always finds one.
    http_->set_waiting_cap(std::min(PageHttpLimits{}.waiting_cap, threads / 2));
    http_->set_keep_alive_timeout(2);
    http_->set_payload_max_length(kMaxRequestBody);

    if (settings.port > 0) {
        if (!http_->bind_to_port(settings.address, settings.port)) {
            error = "cannot listen on " + settings.address + ":" + std::to_string(settings.port);
            return false;
        }
        port_ = settings.port;
    } else {
        port_ = http_->bind_to_any_port(settings.address);
        if (port_ <= 0) {
            error = "cannot listen on " + settings.address;
            return false;
        }
    }
    http_->use_system_backlog();
    hosts_ = settings.hosts;
    hosts_.push_back("127.0.0.1:" + std::to_string(port_));
    hosts_.push_back("localhost:" + std::to_string(port_));

    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (checked_header_repeated(req)) {
            refuse(res, 400, "A header is sent twice\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string host = req.get_header_value("Host");
        if (!page_host_allowed(host, hosts_)) {
            refuse(res, 403, "Forbidden: unknown host name\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool post = req.method == "POST";
        if (!page_origin_allowed(req.get_header_value("Origin"), req.has_header("Origin"), host, post)) {
            refuse(res, 403, "Forbidden: foreign origin\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && !post) {
            refuse(res, 405, "Method not allowed\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The page, its scripts and style sheets: nothing secret and nothing
        // done; the page asks for its own credential once it runs. A page
        // opened from the launcher file arrives from another origin (the
        // file), and is let in with a token that is still open.
        const bool page = req.method == "GET" && (req.path == "/" || req.path.rfind("/res/", 0) == 0);
        const bool launched = page && req.path == "/" && credentials_->token_open(req.get_param_value("token"));
        if (!launched &&
            !page_fetch_site_allowed(req.get_header_value("Sec-Fetch-Site"), req.has_header("Sec-Fetch-Site"), page)) {
            refuse(res, 403, "Forbidden: a request from another site\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (post && req.path == "/session") {
            exchange_token(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (page || req.path == "/session") {
            // Nothing that has shown no credential is given a body to send.
            // Its answer is still written under the bounds of a connection
            // without the credential, and ends that connection.
            if (request_declares_body(req)) {
                refuse(res, 400, "A page request has no body\n");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // The event stream opens with a one-time ticket (a stream cannot send
        // headers); everything else carries the page's secret.
        const bool shown = req.path == "/events" ? credentials_->take_ticket(req.get_param_value("ticket"))
                                                 : credentials_->session_valid(req.get_header_value(kSecretHeader));
        if (shown) {
            http_->mark_trusted();
            return httplib::Server::HandlerResponse::Unhandled;
        }
        refuse(res, 403, "Forbidden: open the console with the launcher file it printed when it started\n");
        return httplib::Server::HandlerResponse::Handled;
    });

    auto serve_file = [](const std::string& path, httplib::Response& res) {
        const EmbeddedFile* f = find_embedded_file(path);
        if (!f) {
            refuse(res, 404, "Not found\n");
            return;
        }
        common_headers(res);
        res.set_content(std::string(f->body), std::string(embedded_content_type(path)).c_str());
    };
    http_->Get("/", [serve_file](const httplib::Request&, httplib::Response& res) { serve_file("/res/main.html", res); });
    http_->Get(R"(/res/[A-Za-z0-9_.\-]+)",
               [serve_file](const httplib::Request& req, httplib::Response& res) { serve_file(req.path, res); });

    http_->Post("/ticket", [this](const httplib::Request&, httplib::Response& res) {
        std::string ticket = credentials_->new_ticket();
        if (ticket.empty()) {
            refuse(res, 503, "No ticket could be made\n");
            return;
        }
        common_headers(res);
        res.set_content(nlohmann::json{{"ticket", ticket}}.dump(), "application/json");
    });

    http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (stopping_) {
            refuse(res, 503, "The console is ending\n");
            return;
        }
        auto doc = open_document();
        common_headers(res);
        res.set_header("X-Accel-Buffering", "no");
        // The page learns its document number first; everything after it
        // is in the order the program sent it.
        {
            std::lock_guard<std::mutex> g(doc->mu);
            doc->events.push_front("event: hello\ndata: {\"document\":" + std::to_string(doc->id) + "}\n\n");
        }
        if (on_document_) on_document_(doc->id);
        res.set_chunked_content_provider("text/event-stream", [doc](std::size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lk(doc->mu);
            if (!doc->cv.wait_for(lk, kKeepAliveComment, [&] { return doc->closed || !doc->events.empty(); })) {
                lk.unlock();
                return sink.write(": ping\n\n", 8);
            }
            if (doc->events.empty()) {  // closed and drained
                lk.unlock();
                sink.done();
                return true;
            }
            std::string out;
            while (!doc->events.empty() && out.size() < (256u << 10)) {
                out += doc->events.front();
                doc->events.pop_front();
            }
            lk.unlock();
            return sink.write(out.data(), out.size());
        });
    });

    http_->Post("/click", [this](const httplib::Request& req, httplib::Response& res) {
        common_headers(res);
        PageClick click;
        if (!parse_page_click(req.body, click)) {
            res.status = 400;
            res.set_content("Bad click\n", "text/plain");
            return;
        }
        // Answered at once; the handler runs later on the console loop.
        if (!click.id.empty() && on_click_) on_click_(std::move(click));
        res.status = 204;
    });

    http_->Get(R"(/download/([0-9a-f]{32}))", [this](const httplib::Request& req, httplib::Response& res) {
        std::pair<std::string, std::string> file;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = downloads_.find(req.matches[1].str());
            if (it == downloads_.end()) {
                refuse(res, 404, "Not found\n");
                return;
            }
            file = std::move(it->second);
            downloads_.erase(it);
        }
        common_headers(res);
        res.set_header("Content-Disposition", "attachment; filename=\"" + safe_file_name(file.first) + "\"");
        res.set_content(std::move(file.second), "application/octet-stream");
    });

    // An upload goes straight to its file as it arrives, never whole into
    // memory; a failed or oversized one leaves no file behind.
    http_->Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& content_reader) {
        common_headers(res);
        std::string folder;
        {
            std::lock_guard<std::mutex> g(mu_);
            folder = upload_folder_;
        }
        if (folder.empty()) {
            refuse(res, 503, "Uploads are not possible now\n");
            return;
        }
        // The page sends the file itself as the body; a form is not read.
        if (req.is_multipart_form_data()) {
            refuse(res, 400, "The file must be the request body\n");
            return;
        }
        const std::string path = folder + "/" + std::string(kUploadFilePrefix) + random_token().substr(0, 16) + "-" +
                                 safe_file_name(httplib::detail::decode_url(req.get_header_value("X-File-Name"), false));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            refuse(res, 500, "The file could not be stored\n");
            return;
        }
        bool ok = true;
        std::size_t total = 0;
        const bool read = content_reader([&](const char* data, std::size_t size) {
            total += size;
            if (total > kMaxRequestBody) ok = false;  // a chunked body has no length checked up front
            for (std::size_t done = 0; ok && done < size;) {
                ssize_t n = ::write(fd, data + done, size - done);
                if (n <= 0) ok = false;
                else done += static_cast<std::size_t>(n);
            }
            return ok;
        });
        ok = read && ok && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(path.c_str());
            // Past the cap (the library found a declared length too long,
            // or a chunked body grew past it): 413.
            const bool too_large = total > kMaxRequestBody || res.status == 413;
            refuse(res, too_large ? 413 : 500, too_large ? "The file is too large\n" : "The file could not be stored\n");
            return;
        }
        res.set_content(nlohmann::json{{"path", path}}.dump(), "application/json");
    });

    renew_launcher();
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    return true;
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
    if (http_) {
        http_->end_waiting();
        http_->stop();
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace qor::console
