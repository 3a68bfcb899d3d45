// A stand-in for the relay's push endpoint: an HTTP server on 127.0.0.1 (plain or TLS) that
// records every request and answers each one as the test says, optionally holding the answer
// until the test releases it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
};

struct ReceiverReply {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    ReceiverReply(int status = 202, std::string body = "", Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    int status;
    std::string body;
    Headers headers;
};

class PushReceiver {
  public:
    using Answer = std::function<ReceiverReply(const ReceivedRequest&)>;

    // Plain HTTP; every request is answered 202 unless `answer` says otherwise.
    explicit PushReceiver(Answer answer = {});
    // HTTPS with the certificate chain and key in these PEM files.
    PushReceiver(const std::string& certFile, const std::string& keyFile, Answer answer = {});
    ~PushReceiver();
    PushReceiver(const PushReceiver&) = delete;
    PushReceiver& operator=(const PushReceiver&) = delete;

    unsigned short port() const { return port_; }
    std::vector<ReceivedRequest> requests() const;
    bool waitForRequests(std::size_t n, double seconds = 10.0) const;

    // Requests are still recorded at once, but their answers wait until release().
    void hold();
    void release();

  private:
    struct Impl;
    void run();
    void serveOne(void* socket);
    ReceiverReply answerFor(const ReceivedRequest& req);

    std::unique_ptr<Impl> impl_;
    Answer answer_;
    unsigned short port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ReceivedRequest> requests_;
    bool holding_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ostrel::test
