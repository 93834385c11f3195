// A budget that XML parses share with other memory of the process (the request bodies' budget):
// while a SharedParseBudget lives on a thread, every parse on that thread draws the memory it
// counts (the parser's and the tree's) from it as it goes, in grains, and is refused like a
// document beyond its limits when it gets no more. A parse never waits, so it runs on the thread
// that set the scope. What was drawn stays drawn: the caller holds it for as long as the tree.
#pragma once

#include <cstddef>
#include <functional>

namespace kw {

class SharedParseBudget {
 public:
  // `draw` takes bytes from the shared budget; false when it has none left.
  explicit SharedParseBudget(std::function<bool(std::size_t)> draw);
  ~SharedParseBudget();
  SharedParseBudget(const SharedParseBudget&) = delete;
  SharedParseBudget& operator=(const SharedParseBudget&) = delete;

  // Whether a parse was refused for want of room in the shared budget.
  bool refused() const { return refused_; }

  // For the parser: draws `bytes`, or marks the refusal.
  bool draw(std::size_t bytes);

 private:
  std::function<bool(std::size_t)> draw_;
  SharedParseBudget* outer_;
  bool refused_ = false;
};

}  // namespace kw
