#include "tests/support/scripted_ws_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace ostrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct ScriptedWsServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::atomic<bool> stop{false};
};

namespace {

class Conn : public ScriptedConnection {
  public:
    Conn(asio::io_context& io, tcp::socket s, std::string target)
        : io_(io), ws_(std::move(s)), target_(std::move(target)) {}
    websocket::stream<tcp::socket>& ws() { return ws_; }

    bool sendText(const std::string& text) override {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
        return !ec;
    }
    bool sendBinary(const std::string& data) override {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(asio::buffer(data), ec);
        return !ec;
    }
    std::optional<std::string> read(double seconds) override {
        beast::flat_buffer buf;
        bool done = false;
        beast::error_code result;
        ws_.async_read(buf, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        io_.restart();
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done && std::chrono::steady_clock::now() < end) {
            io_.run_one_for(std::chrono::milliseconds(20));
        }
        if (!done) {
            beast::error_code ec;
            ws_.next_layer().close(ec);
            io_.restart();
            while (!done)
                io_.run_one_for(std::chrono::milliseconds(20));
            return std::nullopt;
        }
        if (result) return std::nullopt;
        return beast::buffers_to_string(buf.data());
    }
    std::string target() const override { return target_; }

  private:
    asio::io_context& io_;
    websocket::stream<tcp::socket> ws_;
    std::string target_;
};

}  // namespace

ScriptedWsServer::ScriptedWsServer(std::function<void(ScriptedConnection&)> script)
    : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this, script] {
        while (!impl_->stop) {
            beast::error_code ec;
            tcp::socket s(impl_->io);
            impl_->acceptor.accept(s, ec);
            if (ec || impl_->stop) return;
            beast::flat_buffer buf;
            beast::http::request<beast::http::string_body> req;
            beast::http::read(s, buf, req, ec);
            if (ec) continue;
            Conn conn(impl_->io, std::move(s), std::string(req.target()));
            conn.ws().accept(req, ec);
            if (ec) continue;
            ++connections_;
            script(conn);
            conn.ws().next_layer().close(ec);
        }
    });
}

ScriptedWsServer::~ScriptedWsServer() {
    impl_->stop = true;
    beast::error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(impl_->io);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    poke.close(ec);
    thread_.join();
    impl_->acceptor.close(ec);
}

}  // namespace ostrel::test
