// An operation that failed after it had already changed the mailbox. The endpoint answers it as
// the failure it carries, but never runs the operation a second time for it, not even after an
// invalid session: what went through before the failure would be done twice (a meeting sent
// to its attendees again, say).
#pragma once

#include <exception>

namespace kw {

struct FailedAfterChanging : std::exception {
  explicit FailedAfterChanging(std::exception_ptr cause) : failure(std::move(cause)) {}
  const char* what() const noexcept override { return "failed after changing the mailbox"; }

  std::exception_ptr failure;  // what made the operation fail
};

}  // namespace kw
