#pragma once

// A value or an error, for operations that report failure by value (C++20 has no
// std::expected). The names follow std::expected so that callers read the same.
//
//   Expected<int, CommandError> parse(...);
//   if (!result) return Unexpected(result.error());

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

template <class E>
struct Unexpected {
  explicit Unexpected(E value) : error(std::move(value)) {}
  E error;
};

template <class T, class E>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<T, E>, "a value and an error of one type cannot be told apart");

 public:
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected<E> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Only for a failed result.
  const E& error() const { return std::get<1>(state_); }

  friend bool operator==(const Expected&, const Expected&) = default;

 private:
  std::variant<T, E> state_;
};

// Success without a value, or an error.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(Unexpected<E> error) : error_(std::move(error.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Only for a failed result.
  const E& error() const { return *error_; }

  friend bool operator==(const Expected&, const Expected&) = default;

 private:
  std::optional<E> error_;
};
