// The platform's fixed bounds, each with why. What an operator may tune is a setting instead
// (ServerSettings, HttpsClientSettings, the command line).
#pragma once

#include <chrono>
#include <cstddef>

namespace kw::limits {

// --- Requests from clients (the HTTPS server) ---

// Largest request header block, and largest single field: a header is buffered whole before
// anyone has checked who sent it.
inline constexpr std::size_t requestHeaderBytes = 81920;
// Most header fields of one message: each costs far more than its bytes.
inline constexpr std::size_t headerFields = 1000;
// A route's body limit unless it names its own: requests rarely need more.
inline constexpr std::size_t defaultRouteBody = std::size_t{1} << 20;
// The most one body read takes in at once: four TLS records.
inline constexpr std::size_t bodyReadPiece = 65536;
// The most input read and dropped when closing after an unread body: a body just over a smaller
// route's limit (Autodiscover's 1 MiB) then arrives whole, and its sender reads the refusal
// instead of a reset in the middle of sending.
inline constexpr std::size_t closeDrainBytes = std::size_t{2} << 20;

// --- Answers from the POA (the HTTPS client) ---

// Largest header block, and largest single field, of a POA answer.
inline constexpr std::size_t answerHeaderBytes = std::size_t{1} << 20;
// Interim answers (1xx) taken before the answer; one more fails the exchange: an endless row of
// them would hold the exchange for ever.
inline constexpr int interimAnswers = 8;

// --- The answer budget ---

// How long a request waits for room in the answer budget before it is refused.
inline constexpr auto answerBudgetWait = std::chrono::seconds(2);
// An answer this small is counted but never refused: what a write (a send, a move) gets back
// must not fail after GroupWise has done it, and a few of them cannot take the memory.
inline constexpr std::size_t smallAnswer = std::size_t{1} << 20;

// --- The request recorder ---

// Request bodies are recorded up to this size; longer ones pass on unrecorded.
inline constexpr std::size_t recordedBodyBytes = std::size_t{32} << 20;
// An answer file holds at most this many user-perceived characters of the answer.
inline constexpr std::size_t recordedAnswerCharacters = 524288;
// Anyone who reaches the port can send a body: of a request whose credentials GroupWise did not
// accept only this much is recorded.
inline constexpr std::size_t recordedUnauthenticatedBodyBytes = 64 * 1024;

// --- Text ---

// The most text given to ICU's case mapping at once: far below its int32 lengths.
inline constexpr std::size_t textConversionPiece = std::size_t{64} << 20;

}  // namespace kw::limits
