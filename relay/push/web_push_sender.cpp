#include "relay/push/web_push_sender.h"

#include <algorithm>
#include <map>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/unix_time.h"
#include "daemon/platform/base/url.h"
#include "daemon/platform/net/http_client.h"
#include "daemon/platform/net/network_address.h"
#include "daemon/platform/os/fs.h"

namespace ostrel::relay {

namespace {

// The largest endpoint URL taken from a token.
constexpr std::size_t kMaxEndpointSize = 2048;
// The plaintext is kept well below one record: some push services take no more than about
// 3 KiB of encrypted body.
constexpr std::size_t kMaxPayloadSize = 2900;
// What a push service's answer is read of.
constexpr std::size_t kAnswerLimit = 4096;
// The wait before the one retry when a busy push service does not say how long.
constexpr std::chrono::seconds kDefaultRetryWait{1};
// The push services a push's log line names one by one (the most messages first), and the
// reasons for failing it names for each.
constexpr std::size_t kLoggedHosts = 10;
constexpr std::size_t kLoggedReasons = 3;

// The public push services of the browsers: exact names, and one family by its domain.
constexpr std::string_view kPushServices[] = {
    "fcm.googleapis.com",        "android.googleapis.com", "updates.push.services.mozilla.com",
    "push.services.mozilla.com", "web.push.apple.com",
};
constexpr std::string_view kPushServiceDomains[] = {"notify.windows.com"};

std::optional<Bytes> unbase64urlLenient(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    return unbase64url(text);
}

std::string endpointHash(const std::string& endpoint) {
    return hexLower(sha256(toBytes(endpoint)));
}

// Printable ASCII, no space: what an endpoint may be made of.
bool plainUrlText(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A host name's letters, digits, dots and hyphens, or an IP address.
bool plainHost(const std::string& host) {
    if (canonicalAddress(host)) return true;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

// The host (and a port other than the default) of an endpoint, for the log.
std::string logHost(std::string_view endpoint) {
    auto url = parseUrl(endpoint);
    if (!url || url->host.empty()) return "(malformed endpoint)";
    std::string host = escapeControls(url->host);
    const std::string def = url->scheme == "http" ? "80" : "443";
    return url->port == def ? host : hostPort(host, url->port);
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

}  // namespace

bool isWebPushToken(std::string_view token) {
    return token.starts_with(kWebPushTokenPrefix);
}

std::optional<WebPushSubscription> parseWebPushToken(std::string_view token) {
    if (!isWebPushToken(token)) return std::nullopt;
    auto text = unbase64urlLenient(token.substr(kWebPushTokenPrefix.size()));
    if (!text) return std::nullopt;
    auto j = jsonParse(toString(*text));
    if (!j || !j->is_object()) return std::nullopt;
    std::string endpoint, p256dh, auth;
    if (!jsonReadString(*j, "endpoint", endpoint) || !jsonReadString(*j, "p256dh", p256dh) ||
        !jsonReadString(*j, "auth", auth)) {
        return std::nullopt;
    }
    if (endpoint.empty() || endpoint.size() > kMaxEndpointSize) return std::nullopt;
    auto key = unbase64urlLenient(p256dh);
    auto secret = unbase64urlLenient(auth);
    if (!key || key->size() != kP256PublicSize || (*key)[0] != 0x04 || !secret ||
        secret->size() != kWebPushAuthSize) {
        return std::nullopt;
    }
    return WebPushSubscription{std::move(endpoint), std::move(*key), std::move(*secret)};
}

Status PushAllowList::add(std::string_view entries) {
    while (!entries.empty()) {
        auto comma = entries.find(',');
        std::string_view item = trimSpace(entries.substr(0, comma));
        entries = comma == std::string_view::npos ? std::string_view{} : entries.substr(comma + 1);
        if (item.empty()) continue;
        auto url = parseUrl("https://" + std::string(item));
        if (!plainUrlText(item) || !url || url->host.empty() || url->hasUserinfo ||
            url->target != "/" || item.find('/') != std::string_view::npos ||
            !plainHost(url->host)) {
            return Error{"--push-allow: not HOST or HOST:PORT: " + std::string(item)};
        }
        const std::string& host = url->host;
        extra_.push_back(
            Entry{host, url->hasPort ? url->port : "", canonicalAddress(host).value_or("")});
    }
    return {};
}

Result<PushAllowList::Target> PushAllowList::target(std::string_view endpoint) const {
    if (!plainUrlText(endpoint)) {
        return Error{"endpoint has a control character, a space or a byte outside ASCII"};
    }
    auto url = parseUrl(endpoint);
    if (!url || url->host.empty()) return Error{"malformed endpoint"};
    if (url->hasUserinfo) return Error{"endpoint carries user information"};
    const std::string& host = url->host;
    if (!plainHost(host)) return Error{"malformed endpoint"};
    const bool https = url->scheme == "https";
    if (!https && url->scheme != "http") return Error{"not an https endpoint"};
    if (!https && !isLoopbackHost(host)) return Error{"plain http to a host that is not loopback"};
    const std::string def = https ? "443" : "80";
    bool allowed = false;
    if (https && url->port == def) {
        for (auto name : kPushServices)
            allowed = allowed || host == name;
        for (auto domain : kPushServiceDomains) {
            allowed = allowed || (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                                  host[host.size() - domain.size() - 1] == '.');
        }
    }
    for (const auto& e : extra_) {
        allowed = allowed || (e.host == host && (e.port.empty() ? def : e.port) == url->port);
    }
    if (!allowed) return Error{"not an allowed push service"};
    const std::string authority =
        url->port == def ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                         : hostPort(host, url->port);
    return Target{url->scheme + "://" + authority + url->target, logHost(endpoint)};
}

Result<std::string> PushAllowList::check(std::string_view endpoint) const {
    auto t = target(endpoint);
    if (!t) return Error{t.message()};
    return t->host;
}

bool PushAllowList::mayConnect(const sockaddr* addr) const {
    if (!isInternalAddress(addr)) return true;
    auto at = addressAndPort(addr);
    if (!at) return false;
    const std::string port = std::to_string(at->port);
    return std::any_of(extra_.begin(), extra_.end(), [&](const Entry& e) {
        return !e.address.empty() && e.address == at->address &&
               (e.port.empty() ? (port == "443" || port == "80") : e.port == port);
    });
}

std::string webPushTopic(std::string_view room) {
    Bytes digest = sha256(toBytes(room));
    digest.resize(24);  // 24 bytes are 32 base64url characters
    return base64url(digest);
}

std::string webPushPayload(const std::string& title, const std::string& body,
                           const std::string& machine, const std::string& room) {
    auto make = [&](const std::string& b) {
        Json j = Json::object();
        j["title"] = title;
        j["body"] = b;
        j["machine"] = machine;
        j["room"] = room;
        return jsonDump(j);
    };
    std::string out = make(body);
    // Escapes may grow the text up to six times, so the body shrinks until the whole fits.
    for (std::size_t n = body.size(); out.size() > kMaxPayloadSize && n > 0;) {
        n = n / 2;
        out = make(cutUtf8(body, n));
    }
    return out;
}

namespace {

// What became of each of a push's messages, counted by push service host.
struct HostTally {
    std::size_t delivered = 0, gone = 0, failed = 0, retried = 0;
    std::map<std::string, std::size_t> reasons;  // why they failed
    std::size_t total() const { return delivered + gone + failed; }
};

}  // namespace

struct WebPushSender::Push {
    std::string room;
    std::string payload;
    std::string topic;
    std::map<std::string, HostTally> hosts;  // guarded by the sender's mu_
    std::size_t left = 0;                    // messages queued and not finished; under mu_
    std::size_t malformed = 0;
};

struct WebPushSender::Job {
    std::shared_ptr<Push> push;
    WebPushSubscription sub;
    PushAllowList::Target target;
    int attempt = 0;
    std::string outcome;  // the first attempt's status, when retried
};

struct WebPushSender::Room {
    std::deque<Job> waiting;
    std::size_t inFlight = 0;
    std::size_t retrying = 0;  // jobs of the room in retries_
    bool inTurn = false;
    bool dropping = false;  // its excess has been dropped since its queue last emptied
};

struct WebPushSender::Attempt {
    enum Kind { delivered, gone, failed, retry } kind = failed;
    std::string reason;  // failed: why
    std::chrono::seconds wait{0};
};

namespace {

// One line for a push: the totals, then each push service's counts and its reasons for failing.
std::string pushSummary(const std::string& room, const std::map<std::string, HostTally>& hosts,
                        std::size_t malformed) {
    HostTally all;
    std::vector<std::pair<std::string, const HostTally*>> order;
    for (const auto& [host, t] : hosts) {
        all.delivered += t.delivered;
        all.gone += t.gone;
        all.failed += t.failed;
        order.emplace_back(host, &t);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second->total() > b.second->total();
    });
    std::string line = "web push for room " + room + ": " + std::to_string(all.delivered) +
                       " delivered, " + std::to_string(all.gone) + " gone, " +
                       std::to_string(all.failed) + " failed";
    for (std::size_t i = 0; i < order.size() && i < kLoggedHosts; ++i) {
        const HostTally& t = *order[i].second;
        std::vector<std::string> parts;
        if (t.delivered > 0) parts.push_back(std::to_string(t.delivered) + " delivered");
        if (t.retried > 0) parts.push_back(std::to_string(t.retried) + " retried");
        if (t.gone > 0) parts.push_back(std::to_string(t.gone) + " gone");
        if (t.failed > 0) {
            std::string f = std::to_string(t.failed) + " failed (";
            std::size_t n = 0;
            for (const auto& [why, count] : t.reasons) {
                if (n == kLoggedReasons) {
                    f += "; " + std::to_string(t.reasons.size() - n) + " other reasons";
                    break;
                }
                f += (n++ == 0 ? "" : "; ") + (count > 1 ? std::to_string(count) + "x " : "") + why;
            }
            parts.push_back(f + ")");
        }
        line += "; " + order[i].first + ":";
        for (std::size_t k = 0; k < parts.size(); ++k)
            line += (k == 0 ? " " : ", ") + parts[k];
    }
    if (order.size() > kLoggedHosts) {
        line += "; " + std::to_string(order.size() - kLoggedHosts) + " other push services";
    }
    if (malformed > 0) {
        line += "; " + std::to_string(malformed) + " malformed subscription tokens skipped";
    }
    return line;
}

}  // namespace

Result<std::unique_ptr<WebPushSender>> WebPushSender::open(const VapidKey& key,
                                                           WebPushOptions options) {
    auto gone = GoneSubscriptions::load(joinPath(options.stateDir, kGoneFile), options.maxGone);
    if (!gone) return Error{gone.message()};
    return std::unique_ptr<WebPushSender>(
        new WebPushSender(key, std::move(options), std::move(*gone)));
}

WebPushSender::WebPushSender(const VapidKey& key, WebPushOptions options,
                             std::unique_ptr<GoneSubscriptions> gone)
    : options_(std::move(options)), auth_(key, options_.subject), gone_(std::move(gone)) {
    for (std::size_t i = 0; i < kWorkers; ++i)
        workers_.emplace_back([this] { work(); });
    goneWriter_ = std::thread([this] { writeGone(); });
}

WebPushSender::~WebPushSender() {
    std::size_t abandoned = 0;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (const auto& [room, q] : rooms_)
            abandoned += q.waiting.size();
        abandoned += retries_.size();
    }
    wake_.notify_all();
    for (auto& w : workers_)
        w.join();
    if (abandoned > 0) {
        logLine("web push: " + std::to_string(abandoned) +
                " messages not sent: the relay is stopping");
    }
    {
        std::lock_guard lock(goneMu_);
        goneStop_ = true;
    }
    goneWake_.notify_all();
    goneWriter_.join();
}

void WebPushSender::writeGone() {
    std::unique_lock lock(goneMu_);
    for (;;) {
        goneWake_.wait(lock, [this] { return goneStop_ || gone_->unwritten(); });
        lock.unlock();
        if (Status s = gone_->flush(); !s) {
            logLine("web push: cannot record gone subscriptions: " + s.message());
        }
        lock.lock();
        if (goneStop_ && !gone_->unwritten()) return;
    }
}

void WebPushSender::refusedOnce(const std::string& host, const std::string& why) {
    {
        std::lock_guard lock(mu_);
        if (!refused_.insert(host).second) return;
    }
    logLine("web push to " + host + " refused: " + why);
}

// Puts the room in line for a worker when it has a delivery waiting and a share left.
void WebPushSender::schedule(const std::string& room, Room& q) {
    if (!q.inTurn && !q.waiting.empty() && q.inFlight < kRoomShare) {
        q.inTurn = true;
        turn_.push_back(room);
    }
}

void WebPushSender::promoteDueRetries(std::chrono::steady_clock::time_point now) {
    while (!retries_.empty() && retries_.begin()->first <= now) {
        Job job = std::move(retries_.begin()->second);
        retries_.erase(retries_.begin());
        const std::string room = job.push->room;
        Room& q = rooms_[room];
        --q.retrying;
        q.waiting.push_front(std::move(job));
        schedule(room, q);
    }
}

void WebPushSender::work() {
    HttpClient http;  // this worker's connections, kept open between its messages
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) return;
        promoteDueRetries(std::chrono::steady_clock::now());
        if (turn_.empty()) {
            if (retries_.empty()) {
                wake_.wait(lock);
            } else {
                const auto due = retries_.begin()->first;  // a copy: the entry may go meanwhile
                wake_.wait_until(lock, due);
            }
            continue;
        }
        const std::string room = std::move(turn_.front());
        turn_.pop_front();
        Room& q = rooms_[room];
        q.inTurn = false;
        Job job = std::move(q.waiting.front());
        q.waiting.pop_front();
        if (q.waiting.empty()) q.dropping = false;
        ++q.inFlight;
        schedule(room, q);
        lock.unlock();
        Attempt result = attempt(http, job);
        lock.lock();
        Room& after = rooms_[room];
        --after.inFlight;
        finish(job, result);
        schedule(room, after);
        if (after.waiting.empty() && after.inFlight == 0 && after.retrying == 0) rooms_.erase(room);
    }
}

// Under mu_: records a message's outcome, or puts its retry on the timer.
void WebPushSender::finish(Job& job, const Attempt& result) {
    Push& push = *job.push;
    HostTally& t = push.hosts[job.target.host];
    if (result.kind == Attempt::retry) {
        ++t.retried;
        job.attempt += 1;
        const std::string room = push.room;
        ++rooms_[room].retrying;
        const auto due = std::chrono::steady_clock::now() + result.wait;
        const bool earliest = retries_.empty() || due < retries_.begin()->first;
        retries_.emplace(due, std::move(job));
        if (earliest) wake_.notify_one();
        return;
    }
    if (result.kind == Attempt::delivered) ++t.delivered;
    if (result.kind == Attempt::gone) ++t.gone;
    if (result.kind == Attempt::failed) {
        ++t.failed;
        ++t.reasons[result.reason];
    }
    if (--push.left == 0) logLine(pushSummary(push.room, push.hosts, push.malformed));
}

WebPushSender::Attempt WebPushSender::attempt(HttpClient& http, Job& job) {
    const WebPushSubscription& sub = job.sub;
    auto failed = [](std::string why) { return Attempt{Attempt::failed, std::move(why), {}}; };
    auto body = encryptWebPush(sub.p256dh, sub.auth, toBytes(job.push->payload));
    if (!body) return failed("not sent: " + body.message());
    auto origin = urlOrigin(job.target.url);
    if (!origin) return failed("not sent: no origin");
    auto authorization = auth_.header(*origin, unixSeconds());
    if (!authorization) return failed("not sent: " + authorization.message());

    HttpPostOptions opts;
    opts.timeout = options_.attemptTimeout;
    opts.bodyLimit = kAnswerLimit;
    opts.followRedirects = false;
    opts.headers = {
        "Content-Encoding: aes128gcm",
        "TTL: " + std::to_string(options_.ttlSeconds),
        "Urgency: high",
        "Topic: " + job.push->topic,
        "Authorization: " + *authorization,
    };
    opts.checkAddress = [this](const sockaddr* addr) -> Status {
        if (options_.allow.mayConnect(addr)) return {};
        auto at = addressAndPort(addr);
        return Error{"connection to " + (at ? at->address : std::string("an unknown address")) +
                     " refused: not a public address"};
    };
    const std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
    auto res = http.post(job.target.url, "application/octet-stream", bytes, opts);
    if (!res) {
        // The message names the whole URL; only its reason is told.
        std::string why = res.message();
        const std::string prefix = "POST " + job.target.url + ": ";
        if (why.starts_with(prefix)) why = why.substr(prefix.size());
        return failed(job.outcome + escapeControls(why));
    }
    const long status = res->status;
    if (status >= 200 && status < 300) {
        if (metrics_ != nullptr) metrics_->pushDelivered();
        return Attempt{Attempt::delivered, {}, {}};
    }
    if (status == 404 || status == 410) {
        if (gone_->add(endpointHash(sub.endpoint))) {
            std::lock_guard lock(goneMu_);
            goneWake_.notify_one();
        }
        return Attempt{Attempt::gone, {}, {}};
    }
    const std::string code = std::to_string(status);
    if ((status == 429 || status >= 500) && job.attempt == 0) {
        std::chrono::seconds wait = kDefaultRetryWait;
        const std::string& ra = res->retryAfter;
        if (!ra.empty() && ra.size() <= 9 &&
            std::all_of(ra.begin(), ra.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            wait = std::chrono::seconds(std::stoll(ra));
        }
        if (wait > options_.retryAfterCap) {
            return failed(code + " not retried: Retry-After " + std::to_string(wait.count()) +
                          " s");
        }
        job.outcome = code + ", retried: ";
        return Attempt{Attempt::retry, {}, wait};
    }
    if (status == 429 || status >= 500)
        return failed(job.outcome + code + " push service unavailable");
    return failed(job.outcome + code + " refused our request: " +
                  escapeControls(cutUtf8(std::string(trimSpace(res->body)), 200)));
}

void WebPushSender::send(const std::string& room, const std::string& machine,
                         const std::string& title, const std::string& body,
                         const std::vector<std::string>& tokens) {
    auto push = std::make_shared<Push>();
    push->room = room;
    push->payload = webPushPayload(title, body, machine, room);
    push->topic = webPushTopic(room);
    std::vector<Job> jobs;
    std::vector<std::pair<std::string, std::string>> refused;  // host, why
    std::map<std::string, HostTally> settled;                  // not to be sent
    for (const auto& t : tokens) {
        if (!isWebPushToken(t)) continue;
        auto sub = parseWebPushToken(t);
        if (!sub) {
            ++push->malformed;
            continue;
        }
        auto target = options_.allow.target(sub->endpoint);
        if (!target) {
            const std::string host = logHost(sub->endpoint);
            refused.emplace_back(host, target.message());
            HostTally& h = settled[host];
            ++h.failed;
            ++h.reasons["refused: " + target.message()];
            continue;
        }
        if (gone_->contains(endpointHash(sub->endpoint))) {
            ++settled[target->host].gone;
            continue;
        }
        jobs.push_back(Job{push, std::move(*sub), std::move(*target), 0, {}});
    }
    for (const auto& [host, why] : refused)
        refusedOnce(host, why);
    if (jobs.empty() && settled.empty()) {
        if (push->malformed > 0) {
            logLine("web push for room " + room + ": " + std::to_string(push->malformed) +
                    " malformed subscription tokens skipped");
        }
        return;
    }
    std::size_t queued = 0;
    {
        std::lock_guard lock(mu_);
        push->hosts = std::move(settled);
        if (!stopping_ && !jobs.empty()) {
            Room& q = rooms_[room];
            const std::size_t roomLeft =
                kMaxWaitingPerRoom > q.waiting.size() ? kMaxWaitingPerRoom - q.waiting.size() : 0;
            const std::size_t dropped = jobs.size() > roomLeft ? jobs.size() - roomLeft : 0;
            for (std::size_t i = jobs.size() - dropped; i < jobs.size(); ++i) {
                HostTally& h = push->hosts[jobs[i].target.host];
                ++h.failed;
                ++h.reasons["dropped: too many messages of the room waiting"];
            }
            if (dropped > 0 && !q.dropping) {
                q.dropping = true;
                logLine("web push: room " + room + " has " + std::to_string(kMaxWaitingPerRoom) +
                        " messages waiting; more are dropped until they are sent");
            }
            jobs.resize(jobs.size() - dropped);
            queued = jobs.size();
            push->left = queued;
            for (auto& j : jobs)
                q.waiting.push_back(std::move(j));
            schedule(room, q);
            if (q.waiting.empty() && q.inFlight == 0 && q.retrying == 0) rooms_.erase(room);
        }
        if (queued == 0) logLine(pushSummary(room, push->hosts, push->malformed));
    }
    for (std::size_t i = 0; i < std::min(queued, kRoomShare); ++i)
        wake_.notify_one();
}

}  // namespace ostrel::relay
