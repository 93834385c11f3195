/*
 * Gathers an operation's long parts with their places in its text and hands them out as a body
 * made piece by piece. AnswerMemory collects the splices and shifts them to the envelope's
 * offsets; SplicedBody then walks text and parts in turn with a cursor, opening a part's reader
 * only on reaching its place. The places must not decrease, since the walk never goes back.
 */
#include "ews/answer_memory.hpp"

#include <algorithm>

namespace kw {

namespace {

// What one write to the connection takes: large enough that a long answer goes out in few
// writes, small against the parts it is made from.
constexpr std::size_t pieceSize = 256 * 1024;

}  // namespace

SplicedBody::SplicedBody(std::string text, std::vector<Splice> splices)
    : text_(std::move(text)), splices_(std::move(splices)), size_(text_.size()) {
  for (const auto& splice : splices_) size_ += splice.part->size();
}

bool SplicedBody::fill(Cursor& cursor, std::string& out, std::size_t bytes) const {
  const std::size_t start = out.size();
  while (out.size() - start < bytes) {
    if (cursor.reader) {
      // A block is appended whole, so the piece can grow past `bytes`.
      if (cursor.reader->next(out)) continue;
      cursor.reader.reset();
      ++cursor.splice;
      continue;
    }
    const std::size_t until = cursor.splice < splices_.size() ? splices_[cursor.splice].at : text_.size();
    // With the text "abcdef" and a 3-byte part at 2, this yields "ab", the part, then "cdef": 9
    // bytes.
    if (cursor.textAt < until) {
      const std::size_t n = std::min(until - cursor.textAt, bytes - (out.size() - start));
      out.append(text_, cursor.textAt, n);
      cursor.textAt += n;
    } else if (cursor.splice < splices_.size()) {
      cursor.reader = splices_[cursor.splice].part->read();
    } else {
      break;
    }
  }
  return out.size() > start;
}

void SplicedBody::next(std::string& piece) {
  piece.clear();
  fill(cursor_, piece, pieceSize);
}

std::string SplicedBody::prefix(std::size_t bytes) const {
  // Its own cursor leaves the position of next() untouched.
  Cursor cursor;
  std::string out;
  fill(cursor, out, bytes);
  if (out.size() > bytes) out.resize(bytes);
  return out;
}

void AnswerMemory::splice(std::size_t at, std::shared_ptr<const AnswerPart> part) {
  // Must come before the move, which empties `part`.
  splicedBytes_ += part->size();
  splices_.push_back({at, std::move(part)});
}

void AnswerMemory::clear() {
  reservation.release();
  splices_.clear();
  splicedBytes_ = 0;
}

std::shared_ptr<SplicedBody> AnswerMemory::body(std::string envelope, std::size_t textStart) const {
  std::vector<Splice> placed = splices_;
  for (auto& splice : placed) splice.at += textStart;
  return std::make_shared<SplicedBody>(std::move(envelope), std::move(placed));
}

}  // namespace kw
