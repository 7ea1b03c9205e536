// Errors as values: a message plus the chain of messages that caused it, outermost first.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwell::core {

struct Error {
  std::string message;              // what failed, in the words of the call that failed
  std::vector<std::string> causes;  // what made it fail, outermost first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain)
      : message(std::move(msg)), causes(std::move(chain)) {}

  // Wraps this error under a new message: the old message becomes the first cause.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e{std::move(outer)};
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  // An error whose only cause is another error's message and chain.
  static Error caused_by(std::string outer, const Error& inner) {
    return inner.context(std::move(outer));
  }
};

// "Error: msg", then "Caused by:" with one or numbered causes, as the process writes it on failure.
// Every text is escaped as in the log (line feeds too), so each cause stays on its line.
std::string format_failure_report(const Error& error);

// The message and its causes on one line, "message: cause: cause", as a log line shows an error.
std::string error_line(const Error& error);

template <class T>
class [[nodiscard]] Result {
 public:
  // Default-constructed results (as asio's future machinery makes them) hold an empty error.
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tarnwell::core
