// Half of the check in asio_threads_test.cpp: this file includes the standard thread headers
// (and so <pthread.h>) before Asio.
#include <mutex>
#include <thread>
#include <typeinfo>

#include <boost/asio/detail/event.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/thread.hpp>

namespace wrenlet::testing {

const std::type_info& asio_thread_type_after_pthread() { return typeid(boost::asio::detail::thread); }
const std::type_info& asio_mutex_type_after_pthread() { return typeid(boost::asio::detail::mutex); }
const std::type_info& asio_event_type_after_pthread() { return typeid(boost::asio::detail::event); }

}  // namespace wrenlet::testing
