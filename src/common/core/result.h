// A value or an error value, for every operation that can fail without
// stopping the process. Callers decide what a failure means; exceptions are
// kept for the few fatal stops (see fatal.h).
//
// Most callers only show what went wrong: Result<T> carries a plain Error,
// and error() answers its message. Callers that tell the kinds of failure
// apart name their own error type as the second argument (the git runner's
// GitError, the tracked store's TrackedError), and error() answers that
// value.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

/// The plain error of a Result: a message meant for a human, and its kind,
/// for the few callers that act on what went wrong. Callers ask the kind by
/// name, never the text; context is added with `with_context`, which keeps
/// the kind.
struct Error {
  /// What went wrong, as far as a caller acts on it.
  enum class Kind : unsigned char {
    Other,
    /// The database was locked by another connection past the busy timeout
    /// (set by the database layer).
    Busy,
    /// A spool reached under another perch's name (set by the spool).
    WrongPerch,
    /// A database holding a trigger, view or index its store does not make
    /// (set by the database layer).
    ForeignObject,
    /// The file system refused to store data: no space, no inode, over
    /// quota, an I/O error, a read-only file system (set by the database
    /// layer).
    Storage,
    /// A write failed in a way that leaves it unknown whether it took
    /// effect, and looking did not tell (set by the spool).
    Unsure,
  };

  std::string message;
  Kind kind = Kind::Other;
  /// With Unsure from the spool: the id the message's row got, which a
  /// later try looks for before it stores the message again.
  std::int64_t unsure_row = 0;
  /// With Storage: the system's error number when it is known, else 0,
  /// so that the advice fits the cause (room, a read-only mount, a device).
  int os_error = 0;

  bool is_busy() const { return kind == Kind::Busy; }
  bool is_wrong_perch() const { return kind == Kind::WrongPerch; }
  bool is_foreign_object() const { return kind == Kind::ForeignObject; }
  bool is_storage() const { return kind == Kind::Storage; }
  bool is_unsure() const { return kind == Kind::Unsure; }

  /// The same error with `context` before its message: "<context>: <message>".
  Error with_context(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message.size());
    text.append(context).append(": ").append(message);
    return Error{std::move(text), kind, unsure_row, os_error};
  }
};

/// Either a T or an E.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static constexpr bool kPlain = std::is_same_v<E, Error>;

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  static Result failure(std::string message) requires kPlain {
    return Result(Error{std::move(message)});
  }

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

  /// The error (a plain Error's message); only meaningful when !ok().
  const auto& error() const& {
    assert(!ok());
    if constexpr (kPlain) {
      return std::get<1>(v_).message;
    } else {
      return std::get<1>(v_);
    }
  }
  auto&& error() && {
    assert(!ok());
    if constexpr (kPlain) {
      return std::move(std::get<1>(v_).message);
    } else {
      return std::get<1>(std::move(v_));
    }
  }
  /// The whole error, its code included, to pass on unchanged.
  const E& error_value() const& {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

/// Success without a value, or an E.
template <typename E>
class [[nodiscard]] Result<void, E> {
  static constexpr bool kPlain = std::is_same_v<E, Error>;

 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  static Result success() { return Result(); }
  static Result failure(std::string message) requires kPlain {
    return Result(Error{std::move(message)});
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  /// The error (a plain Error's message, empty on success); a typed error
  /// is only meaningful when !ok().
  const auto& error() const& {
    assert(kPlain || !ok());
    if constexpr (kPlain) {
      return error_.message;
    } else {
      return error_;
    }
  }
  auto&& error() && {
    assert(kPlain || !ok());
    if constexpr (kPlain) {
      return std::move(error_.message);
    } else {
      return std::move(error_);
    }
  }
  /// The whole error, its code included, to pass on unchanged.
  const E& error_value() const& {
    assert(!ok());
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace common
