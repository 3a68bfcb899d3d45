#include "tools/phone/stdin_reader.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::phone {

// Shared by the reading thread and the I/O thread; `mu` guards `stopped` and `wanted`.
// `onChunk` is only touched on the I/O thread.
struct StdinReader::Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool wanted = true;  // the I/O side is ready for a chunk
    boost::asio::any_io_executor executor;
    std::function<void(std::string)> onChunk;
};

StdinReader::StdinReader(boost::asio::any_io_executor executor,
                         std::function<void(std::string)> onChunk)
    : shared_(std::make_shared<Shared>()) {
    shared_->executor = executor;
    shared_->onChunk = std::move(onChunk);
    std::thread([s = shared_] {
        char buf[16384];
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(s->mu);
                s->cv.wait(lock, [&] { return s->wanted || s->stopped; });
                if (s->stopped) return;
                s->wanted = false;
            }
            ssize_t n;
            do {
                n = ::read(STDIN_FILENO, buf, sizeof buf);
            } while (n < 0 && errno == EINTR);
            std::string chunk = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
            std::lock_guard<std::mutex> lock(s->mu);
            if (s->stopped) return;
            // Posted under the lock: the executor outlives every post made before stop.
            boost::asio::post(s->executor, [s, chunk = std::move(chunk)]() mutable {
                {
                    std::lock_guard<std::mutex> held(s->mu);
                    if (s->stopped) return;
                }
                s->onChunk(std::move(chunk));
            });
            if (n <= 0) return;
        }
    }).detach();
}

StdinReader::~StdinReader() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopped = true;
    shared_->onChunk = nullptr;  // lets go of whatever the callback holds
    shared_->cv.notify_all();
}

void StdinReader::next() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->wanted = true;
    shared_->cv.notify_all();
}

}  // namespace ostrel::phone
