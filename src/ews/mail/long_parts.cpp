/*
 * Supplies the long parts of an answer piece by piece, so that their encoded form need not be held
 * whole. Each part states its encoded size up front and hands out readers, whose next appends one
 * piece to `out` and returns false at the end. The size must match what the readers write, so both
 * follow the same slicing or Base64 arithmetic. Parts and readers share ownership of their source,
 * so a reader may outlive the part's other owners.
 */
#include "ews/mail/long_parts.hpp"

#include "groupwise/body_view.hpp"
#include "groupwise/plain_message_of.hpp"
#include "mail/mime_builder.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <algorithm>
#include <string_view>

namespace kw {

namespace {

class MIMEContent final : public AnswerPart {
 public:
  // Base64 writes 4 characters for every 3 bytes begun: a message of 100 bytes gives (100 + 2) / 3
  // = 34 groups, or 136 characters.
  explicit MIMEContent(std::shared_ptr<const GWItem> item)
      : item_(std::move(item)), size_((MIMEBuilder::size(plainMessageOf(*item_)) + 2) / 3 * 4) {}
  std::size_t size() const override { return size_; }
  std::unique_ptr<PartReader> read() const override { return std::make_unique<Reader>(item_); }

 private:
  class Reader final : public PartReader {
   public:
    explicit Reader(std::shared_ptr<const GWItem> item) : item_(std::move(item)), base64_(plainMessageOf(*item_)) {}
    bool next(std::string& out) override { return base64_.next(out); }

   private:
    // Must stay declared before base64_, which is built from *item_ once the constructor's
    // argument has been moved away.
    std::shared_ptr<const GWItem> item_;
    MIMEBuilder::Base64Reader base64_;
  };

  std::shared_ptr<const GWItem> item_;
  std::size_t size_;
};

// The slices a text is escaped in: about `escapeSlice` bytes, never ending inside a UTF-8
// sequence (a sequence split in two would be escaped as two broken ones).
constexpr std::size_t escapeSlice = 64 * 1024;

// Bytes of the form 10xxxxxx continue a character, so the end moves past them. A three-byte
// character starting at 65535 stretches the first slice to 65538 bytes. Callers pass `at` below
// the text's length, so each slice holds at least one byte.
std::string_view nextSlice(std::string_view text, std::size_t at) {
  std::size_t end = std::min(text.size(), at + escapeSlice);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(at, end - at);
}

// Readers hold the part itself, because the text lives in its members; shared_from_this needs the
// part to be owned by a shared_ptr, as bodyTextPart makes it.
class BodyText final : public AnswerPart, public std::enable_shared_from_this<BodyText> {
 public:
  BodyText(std::shared_ptr<const GWItem> item, std::optional<std::string> converted)
      : item_(std::move(item)), converted_(std::move(converted)) {
    // A converted text takes the place of the item's own body, which is then not looked at.
    if (!converted_) view_ = bodyView(*item_);
    // The escaped length, slice by slice as the readers write it: exact by construction.
    std::string escaped;
    for (std::size_t at = 0; at < text().size();) {
      std::string_view slice = nextSlice(text(), at);
      escaped.clear();
      appendXMLEscaped(escaped, slice);
      size_ += escaped.size();
      at += slice.size();
    }
  }
  std::size_t size() const override { return size_; }
  std::unique_ptr<PartReader> read() const override { return std::make_unique<Reader>(shared_from_this()); }

 private:
  // Without a converted text or a body view this is empty: the size stays 0 and the first next
  // returns false.
  std::string_view text() const {
    if (converted_) return *converted_;
    return view_ ? view_->text() : std::string_view();
  }

  class Reader final : public PartReader {
   public:
    explicit Reader(std::shared_ptr<const BodyText> part) : part_(std::move(part)) {}
    bool next(std::string& out) override {
      std::string_view text = part_->text();
      if (at_ >= text.size()) return false;
      std::string_view slice = nextSlice(text, at_);
      appendXMLEscaped(out, slice);
      at_ += slice.size();
      return true;
    }

   private:
    std::shared_ptr<const BodyText> part_;
    std::size_t at_ = 0;
  };

  std::shared_ptr<const GWItem> item_;
  std::optional<std::string> converted_;
  std::optional<GWBodyView> view_;
  std::size_t size_ = 0;
};

class Base64Bytes final : public AnswerPart {
 public:
  explicit Base64Bytes(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return (bytes_->size() + 2) / 3 * 4; }
  std::unique_ptr<PartReader> read() const override { return std::make_unique<Reader>(bytes_); }

 private:
  class Reader final : public PartReader {
   public:
    explicit Reader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
    bool next(std::string& out) override {
      // 49152 bytes become 65536 characters without padding, so only the last slice can end in "="
      // and the joined pieces equal one encoding of the whole.
      constexpr std::size_t slice = 3 * 16 * 1024;  // whole groups of three, or padding would split it
      if (at_ >= bytes_->size()) return false;
      appendBase64(out, std::string_view(*bytes_).substr(at_, slice));
      // May step past the end after a short last slice, which the >= test above allows for.
      at_ += slice;
      return true;
    }

   private:
    std::shared_ptr<const std::string> bytes_;
    std::size_t at_ = 0;
  };

  std::shared_ptr<const std::string> bytes_;
};

}  // namespace

std::shared_ptr<const AnswerPart> mimeContentPart(std::shared_ptr<const GWItem> item) {
  return std::make_shared<MIMEContent>(std::move(item));
}

std::shared_ptr<const AnswerPart> bodyTextPart(std::shared_ptr<const GWItem> item,
                                               std::optional<std::string> converted) {
  return std::make_shared<BodyText>(std::move(item), std::move(converted));
}

std::shared_ptr<const AnswerPart> base64Part(std::shared_ptr<const std::string> bytes) {
  return std::make_shared<Base64Bytes>(std::move(bytes));
}

}  // namespace kw
