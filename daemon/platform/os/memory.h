// Giving memory the allocator holds free back to the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace ostrel {

// Returns the free pages of every allocator arena to the system (where the C library offers a
// call for it), so that a daemon that served many clients shrinks back to its idle size once they
// have left. It happens a quarter of a second from now on `executor`: called when a connection
// ends, once the tasks still finishing with it have let go of their buffers. Requests that come
// while one is pending move it later instead of adding another.
void releaseFreeMemorySoon(const boost::asio::any_io_executor& executor);

}  // namespace ostrel
