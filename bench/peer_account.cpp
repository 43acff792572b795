// What the per-connection account check costs: the kernel asked for the owner of a loopback
// connection's client end, as the server does once for each connection it accepts.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/peer_account.hpp"

namespace {

void BM_PeerAccountOfALoopbackConnection(benchmark::State& state) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served = acceptor.accept();
    const wrenlet::TcpEnd local = wrenlet::tcp_end(served.local_endpoint());
    const wrenlet::TcpEnd peer = wrenlet::tcp_end(served.remote_endpoint());
    for (auto _ : state) {
        auto account = wrenlet::peer_account(local, peer);
        benchmark::DoNotOptimize(account);
        if (account.owner != wrenlet::PeerAccount::Owner::same) state.SkipWithError("not ours");
    }
}
BENCHMARK(BM_PeerAccountOfALoopbackConnection);

}  // namespace

BENCHMARK_MAIN();
