// The EWS identifiers the gateway hands to Outlook. The gateway keeps no id table: every
// FolderId, ItemId and AttachmentId carries its kind and its GroupWise (or gateway-made) id
// inside one Base64 text, which Outlook stores and sends back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw {

class XMLNode;

struct EWSId {
  // The kinds: "R" virtual root, "F" folder, "I" item, "C" item shown as a pending invitation,
  // "K" contact ("book id|contact id"), "A" attachment. Compared exactly: "f" is no kind.
  struct Decoded {
    std::string kind;
    std::string value;  // as written, colons included, not trimmed

    bool operator==(const Decoded&) const = default;
  };

  // Standard padded Base64 of the UTF-8 text kind + ":" + value. Never fails.
  static std::string encode(std::string_view kind, std::string_view value);

  // The virtual root above the GroupWise root: encode("R", "root").
  static constexpr std::string_view rootID = "Ujpyb290";

  // One fixed change key for every folder, every mail item and the write answers. Base64 of
  // 01000000 16000000, the 16 bytes of the deployment GUID, 000000000001. Never compared.
  static constexpr std::string_view changeKey = "AQAAABYAAABqHw0enBtLOZt+b5uKbwABAAAAAAAB";

  // The one decoding rule for id texts: strict Base64 (no blanks, no line breaks), valid UTF-8,
  // split at the first colon. None when the text breaks any of these; the caller decides what
  // a malformed id or an unexpected kind means.
  static std::optional<Decoded> decode(std::string_view idText);
  // The same for an id element (FolderId, ItemId, AttachmentId, ...): its Id attribute; an
  // element without one is malformed.
  static std::optional<Decoded> decode(const XMLNode& idElement);
};

}  // namespace kw
