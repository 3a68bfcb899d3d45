#include "tests/daemon/notify/push_receiver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

namespace ostrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct PushReceiver::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
};

namespace {

template <class Stream>
bool readRequest(Stream& stream, ReceivedRequest& out) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return false;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.contentType = std::string(req[http::field::content_type]);
    out.body = req.body();
    return true;
}

template <class Stream>
void writeReply(Stream& stream, const ReceiverReply& reply) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers)
        res.set(name, value);
    res.set(http::field::content_type, "text/plain");
    res.body() = reply.body;
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(stream, res, ec);
}

}  // namespace

PushReceiver::PushReceiver(Answer answer) : impl_(std::make_unique<Impl>()), answer_(answer) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

PushReceiver::PushReceiver(const std::string& certFile, const std::string& keyFile, Answer answer)
    : impl_(std::make_unique<Impl>()), answer_(answer) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certFile);
    impl_->tls->use_private_key_file(keyFile, asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

PushReceiver::~PushReceiver() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        holding_ = false;
    }
    cv_.notify_all();
    // Wakes the blocking accept with a connection of our own.
    beast::error_code ec;
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
}

std::vector<ReceivedRequest> PushReceiver::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool PushReceiver::waitForRequests(std::size_t n, double seconds) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return requests_.size() >= n; });
}

void PushReceiver::hold() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
}

void PushReceiver::release() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        holding_ = false;
    }
    cv_.notify_all();
}

ReceiverReply PushReceiver::answerFor(const ReceivedRequest& req) {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_ || stopping_; });
    lock.unlock();
    return answer_ ? answer_(req) : ReceiverReply{};
}

void PushReceiver::run() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
        }
        if (ec) continue;
        serveOne(&socket);
    }
}

void PushReceiver::serveOne(void* raw) {
    tcp::socket& socket = *static_cast<tcp::socket*>(raw);
    beast::error_code ec;
    ReceivedRequest req;
    if (impl_->tls) {
        asio::ssl::stream<tcp::socket&> stream(socket, *impl_->tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec || !readRequest(stream, req)) return;
        writeReply(stream, answerFor(req));
        stream.shutdown(ec);
    } else {
        if (!readRequest(socket, req)) return;
        writeReply(socket, answerFor(req));
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace ostrel::test
