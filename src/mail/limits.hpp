// The fixed bounds of reading and writing mail, in one place. Each is far above what real mail
// needs and far below what would let one request cost gigabytes.
#pragma once

#include <cstddef>

namespace kw::limits {

// Headers of one MIME part: a long Received chain is a hundred or two; lines of a colon alone would be millions.
inline constexpr std::size_t mimeHeaders = 1000;
// Multiparts nested deeper are not looked into: no mail program nests more than a few.
inline constexpr int mimeNesting = 32;
// To, Cc and Bcc together: more go through a distribution list; 5000 cost about 2 MiB on their way to GroupWise.
inline constexpr std::size_t mimeRecipients = 5000;
// Parts of one message: no mail has a thousand attachments; 1000 empty ones cost well under a MiB.
inline constexpr std::size_t mimeParts = 1000;
// Numbered continuations of one header parameter: a name is cut into a handful, not into map entries by the million.
inline constexpr std::size_t headerContinuations = 1000;
// Characters of an HTML character reference looked at: the longest name has eight letters.
inline constexpr std::size_t htmlReferenceLength = 16;

}  // namespace kw::limits
