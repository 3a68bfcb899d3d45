// Standard input, read on a thread of its own (it may be a terminal, a pipe or a plain file, and
// the last cannot be waited on by the event loop). Each chunk is handed to the I/O executor; the
// next read starts only after the chunk has been taken, so input never piles up in memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::phone {

class StdinReader {
  public:
    // `onChunk` runs on `executor` with each chunk; an empty chunk means end of input (or a read
    // error). It must call next() when it is ready for the following chunk.
    StdinReader(boost::asio::any_io_executor executor, std::function<void(std::string)> onChunk);
    // Stops handing over chunks; the thread ends at its next wake-up.
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    void next();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::phone
