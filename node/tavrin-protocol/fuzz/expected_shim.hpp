#pragma once
// Fuzz builds only: clang 14 cannot use libstdc++'s <expected> (it asks for a newer concepts
// level), so the fuzz targets get this minimal stand-in with the members the codec uses. It is
// force-included ahead of everything else and steps aside wherever the real one is available.
#include <version>
#if !defined(__cpp_lib_expected)
#include <utility>
#include <variant>

namespace std {

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() : v_(std::in_place_index<0>) {}
  expected(const T& v) : v_(std::in_place_index<0>, v) {}
  expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}
  template <class... A>
  T& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u.error())), ok_(false) {}
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : e_(std::forward<A>(a)...), ok_(false) {}
  void emplace() { ok_ = true; }
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E& error() { return e_; }
  const E& error() const { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace std
#endif
