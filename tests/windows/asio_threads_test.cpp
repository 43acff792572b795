// Every file of the build must see the same Asio thread, mutex and event types: with MinGW the
// choice once followed the include order, and two files laying out one class differently
// corrupted the heap now and then (and hung a loop's tear-down waiting for a thread it had
// mistaken for another kind). This file includes Asio before any thread header.
#include <boost/asio/detail/event.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/thread.hpp>

#include <gtest/gtest.h>

#include <typeinfo>

namespace wrenlet::testing {

const std::type_info& asio_thread_type_after_pthread();
const std::type_info& asio_mutex_type_after_pthread();
const std::type_info& asio_event_type_after_pthread();

namespace {

TEST(AsioThreads, EveryFileSeesTheSameKinds) {
    EXPECT_EQ(typeid(boost::asio::detail::thread), asio_thread_type_after_pthread());
    EXPECT_EQ(typeid(boost::asio::detail::mutex), asio_mutex_type_after_pthread());
    EXPECT_EQ(typeid(boost::asio::detail::event), asio_event_type_after_pthread());
}

}  // namespace
}  // namespace wrenlet::testing
