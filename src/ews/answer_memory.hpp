// What an EWS answer holds in memory until it has been written: its share of the answer budget,
// and its long parts (a mail's MIME content and body, an attachment's Base64), which are made
// only as the answer goes out, each spliced into the answer's text at its place. So an answer of
// tens of megabytes never stands in memory whole, only what it is made from (the item) does.
#pragma once

#include "platform/answer_budget.hpp"
#include "platform/http_message.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kw {

// Makes a long part's bytes a block at a time.
class PartReader {
 public:
  virtual ~PartReader() = default;
  // Appends the next block (some tens of kilobytes) to `out`; false, with nothing appended, once
  // the part is done.
  virtual bool next(std::string& out) = 0;
};

// One long part of an answer: its exact length, and readers of its bytes, each from the start.
// It holds what it is made from.
class AnswerPart {
 public:
  virtual ~AnswerPart() = default;
  virtual std::size_t size() const = 0;
  virtual std::unique_ptr<PartReader> read() const = 0;
};

// A place in an answer's text and the part that goes there, before the byte now at that place.
struct Splice {
  std::size_t at;
  std::shared_ptr<const AnswerPart> part;
};

// An answer's body: its text with the long parts spliced in, made as it is written.
class SplicedBody final : public http::BodySource {
 public:
  // `splices` in the order of their places, each within `text`.
  SplicedBody(std::string text, std::vector<Splice> splices);
  std::size_t size() const override { return size_; }
  void next(std::string& piece) override;
  // The first `bytes` of the body (or all of it), made anew: for the recording.
  std::string prefix(std::size_t bytes) const;

 private:
  // A position in the body while it is made.
  struct Cursor {
    std::size_t textAt = 0;
    std::size_t splice = 0;  // the next splice, or the one `reader` reads
    std::unique_ptr<PartReader> reader;
  };
  // Appends at least `bytes` more to `out` (fewer only at the end); false when nothing was left.
  bool fill(Cursor& cursor, std::string& out, std::size_t bytes) const;

  std::string text_;
  std::vector<Splice> splices_;
  std::size_t size_;
  Cursor cursor_;
};

class AnswerMemory {
 public:
  explicit AnswerMemory(http::AnswerBudget* budget = nullptr) : reservation(budget) {}

  // The answer's share of the answer budget.
  http::AnswerReservation reservation;

  // Puts `part` at `at` in the operation's text (places only grow from call to call).
  void splice(std::size_t at, std::shared_ptr<const AnswerPart> part);
  bool spliced() const { return !splices_.empty(); }
  // The bytes the spliced parts add to the text.
  std::size_t splicedBytes() const { return splicedBytes_; }
  // Gives back the share and lets go of the parts (the operation runs once more).
  void clear();

  // The answer's body: `envelope` with the parts spliced in, where the operation's text begins
  // at `textStart`.
  std::shared_ptr<SplicedBody> body(std::string envelope, std::size_t textStart) const;

 private:
  std::vector<Splice> splices_;
  std::size_t splicedBytes_ = 0;
};

}  // namespace kw
