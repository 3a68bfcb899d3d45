#include "daemon/platform/os/blocking.h"

namespace ostrel {

boost::asio::thread_pool& blockingPool() {
    static boost::asio::thread_pool pool(4);
    return pool;
}

}  // namespace ostrel
