// A host name lookup that reports a lookup thread that cannot start as the lookup's error.
//
// Asio runs each lookup on a private thread that it starts at the first lookup. When no thread
// can be had (a thread limit of the process or its container), starting it throws out of the
// operation's start, where no awaiting coroutine can catch it, and the program ends. Here that
// completes the lookup with the system's error instead, so the caller reports and retries it
// like any other failed lookup; the next lookup tries to start the thread again.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/resolver_base.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace tarnwell::core {

// Resolves `host` and `service` as resolver.async_resolve does, completing with
// (error, results) as asio::as_tuple gives them. A failure to start the lookup (its thread)
// completes with the system's error code and no results.
template <class Resolver>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Resolver::results_type>>
resolve_name(Resolver& resolver, std::string host, std::string service,
             boost::asio::ip::resolver_base::flags flags = {}) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  using Results = typename Resolver::results_type;
  auto token = asio::as_tuple(asio::use_awaitable);
  co_return co_await asio::async_initiate<decltype(token), void(error_code, Results)>(
      [&resolver, &host, &service, flags](auto handler) {
        using Handler = decltype(handler);
        const auto ex = asio::get_associated_executor(handler, resolver.get_executor());
        // The operation that failed to start destroys what it was given: the handler stays
        // here, and the operation gets a way to reach it.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto complete = [held](error_code ec, Results results) {
          Handler h = std::move(**held);
          held->reset();
          std::move(h)(ec, std::move(results));
        };
        error_code refused;
        try {
          resolver.async_resolve(host, service, flags, asio::bind_executor(ex, complete));
          return;
        } catch (const boost::system::system_error& e) {
          refused = e.code();
        } catch (const std::exception&) {
          refused = make_error_code(boost::system::errc::resource_unavailable_try_again);
        }
        // Never resumed from inside its own start: the completion goes through the executor.
        asio::post(ex, [complete, refused] { complete(refused, Results{}); });
      },
      token);
}

}  // namespace tarnwell::core
