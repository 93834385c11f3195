// An immutable value shared between requests and threads by reference count: handing one out
// copies a pointer, not the value. It reads like the value itself (it converts to a const
// reference, and a container's begin/end/size/[] are at hand), so code written for the plain
// value keeps working. Two snapshots are the same when they share one value (sameAs), which is
// what caches of values derived from a snapshot compare.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace kw {

template <class T>
class Snapshot {
 public:
  Snapshot() : value_(none()) {}
  explicit Snapshot(T value) : value_(std::make_shared<const T>(std::move(value))) {}

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  operator const T&() const { return *value_; }  // NOLINT: reads like the value it holds

  auto begin() const { return value_->begin(); }
  auto end() const { return value_->end(); }
  std::size_t size() const { return value_->size(); }
  bool empty() const { return value_->empty(); }
  decltype(auto) operator[](std::size_t i) const { return (*value_)[i]; }

  // Whether both share one value (not merely equal ones).
  bool sameAs(const Snapshot& other) const { return value_ == other.value_; }
  const void* identity() const { return value_.get(); }

  // Equal values compare equal, whether shared or not.
  friend bool operator==(const Snapshot& a, const Snapshot& b) { return a.sameAs(b) || *a == *b; }
  friend bool operator==(const Snapshot& a, const T& b) { return *a == b; }

 private:
  static const std::shared_ptr<const T>& none() {
    static const std::shared_ptr<const T> value = std::make_shared<const T>();
    return value;
  }

  std::shared_ptr<const T> value_;
};

}  // namespace kw
