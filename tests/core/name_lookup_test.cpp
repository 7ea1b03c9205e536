#include "core/name_lookup.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace asio = boost::asio;
using boost::system::error_code;
using tarnwell::core::Executor;
using tarnwell::core::Runtime;

namespace {

// An asio resolver whose lookup thread cannot start: like asio's own, it takes the handler into
// its operation, fails to start the thread, and throws, destroying the operation with the handler.
struct ResolverWithoutThreads {
  using results_type = asio::ip::tcp::resolver::results_type;
  Executor ex;
  int* lookups;
  Executor get_executor() const { return ex; }
  template <class Handler>
  void async_resolve(std::string_view, std::string_view, asio::ip::resolver_base::flags,
                     Handler&& handler) {
    ++*lookups;
    [[maybe_unused]] auto operation = std::forward<Handler>(handler);
    throw boost::system::system_error(error_code(EAGAIN, boost::system::system_category()),
                                      "thread");
  }
};

using Outcome = std::tuple<error_code, asio::ip::tcp::resolver::results_type>;

}  // namespace

TEST(NameLookup, ALookupWhoseThreadCannotStartIsThatLookupsError) {
  Runtime runtime(1);
  int lookups = 0;
  // Twice: the first failure leaves nothing behind that stops a later lookup from being tried.
  auto outcomes = tarnwell::core::block_on(
      runtime.executor(), [&]() -> asio::awaitable<std::pair<Outcome, Outcome>> {
        // Not awaited inside the braces: g++ 12 destroys such a temporary twice.
        const Executor ex = co_await asio::this_coro::executor;
        ResolverWithoutThreads resolver{ex, &lookups};
        auto first = co_await tarnwell::core::resolve_name(resolver, "relay.example", "4433");
        auto second = co_await tarnwell::core::resolve_name(resolver, "relay.example", "4433");
        co_return std::pair{std::move(first), std::move(second)};
      }());
  EXPECT_EQ(lookups, 2);
  for (const Outcome& o : {outcomes.first, outcomes.second}) {
    EXPECT_EQ(std::get<0>(o), boost::system::errc::resource_unavailable_try_again);
    EXPECT_EQ(std::get<0>(o).message(), "Resource temporarily unavailable");
    EXPECT_TRUE(std::get<1>(o).empty());
  }
}

TEST(NameLookup, ResolvesAsTheResolverDoes) {
  Runtime runtime(1);
  auto outcome = tarnwell::core::block_on(runtime.executor(), []() -> asio::awaitable<Outcome> {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    co_return co_await tarnwell::core::resolve_name(resolver, "127.0.0.1", "4001",
                                                    asio::ip::tcp::resolver::numeric_host);
  }());
  ASSERT_FALSE(std::get<0>(outcome)) << std::get<0>(outcome).message();
  ASSERT_EQ(std::get<1>(outcome).size(), 1u);
  EXPECT_EQ(std::get<1>(outcome).begin()->endpoint(),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4001));
}
