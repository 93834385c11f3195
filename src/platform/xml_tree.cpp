#include "platform/xml_tree.hpp"

#include "platform/text.hpp"
#include "platform/xml_shared_budget.hpp"

#include <expat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <type_traits>

namespace kw {

namespace {

// Expat reports a namespaced name as namespace + separator + local name. No character of a
// well-formed document can be U+0001, so the separator cannot be confused with a namespace
// character (expat refuses namespaces that contain the separator).
constexpr XML_Char namespaceSeparator = '\x01';

std::string_view localName(const XML_Char* expatName) {
  // One pass over the whole name for the separator, then only the short local part is measured:
  // the namespace in front is usually most of the name.
  const XML_Char* separator = std::strrchr(expatName, namespaceSeparator);
  return separator ? std::string_view(separator + 1) : std::string_view(expatName);
}

// The attribute key: the last non-empty piece of the name split at ":"; the whole name when
// it has none.
std::string_view attributeKey(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] == ':') --end;
  if (end == 0) return name;
  std::size_t start = name.rfind(':', end - 1);
  return start == std::string_view::npos ? name.substr(0, end) : name.substr(start + 1, end - start - 1);
}

// Orders attributes by name and keeps one per name. Insertion sort is stable and quick for the
// few attributes an element usually has; many go through the library sort.
void settleAttributes(std::vector<XMLNode::Attribute>& attributes) {
  auto byName = [](const XMLNode::Attribute& a, const XMLNode::Attribute& b) { return a.name < b.name; };
  if (attributes.size() < 2) return;
  if (attributes.size() <= 16) {
    for (std::size_t i = 1; i < attributes.size(); ++i)
      for (std::size_t j = i; j > 0 && byName(attributes[j], attributes[j - 1]); --j)
        std::swap(attributes[j], attributes[j - 1]);
  } else {
    std::stable_sort(attributes.begin(), attributes.end(), byName);
  }
  // Of equal names keep the last one in document order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i + 1 < attributes.size() && attributes[i + 1].name == attributes[i].name) continue;
    if (kept != i) attributes[kept] = std::move(attributes[i]);
    ++kept;
  }
  attributes.resize(kept);
}

// Every node of one document, and the lists of their children, allocated in growing chunks
// and freed all at once: freeing never walks the tree, so no depth can exhaust the stack. The
// first chunks are part of the document itself, so that a small request's tree costs no
// allocation of its own.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  XMLNode* make() {
    if (nodesUsed_ == nodeChunkSize_) {
      // Nothing changes unless both allocations succeed.
      std::size_t size = std::min<std::size_t>(nodeChunkSize_ * 2, 4096);
      nodeChunks_.push_back(std::make_unique<XMLNode[]>(size));
      nodes_ = nodeChunks_.back().get();
      nodeChunkSize_ = size;
      nodesUsed_ = 0;
    }
    return &nodes_[nodesUsed_++];
  }

  // A lasting copy of a list of children.
  std::span<const XMLNode* const> keep(std::span<const XMLNode* const> children) {
    if (children.empty()) return {};
    if (pointersLeft_ < children.size()) {
      std::size_t size = std::max(children.size(), std::min<std::size_t>(pointerChunkSize_ * 2, 4096));
      std::unique_ptr<const XMLNode*[]> chunk(new const XMLNode*[size]);
      pointerChunks_.push_back(std::move(chunk));  // a failed push still frees the chunk
      nextPointer_ = pointerChunks_.back().get();
      pointersLeft_ = pointerChunkSize_ = size;
    }
    const XMLNode** kept = nextPointer_;
    std::copy(children.begin(), children.end(), kept);
    nextPointer_ += children.size();
    pointersLeft_ -= children.size();
    return {kept, children.size()};
  }

  XMLNode* root = nullptr;

 private:
  std::array<XMLNode, 16> firstNodes_{};
  std::array<const XMLNode*, 64> firstPointers_{};
  XMLNode* nodes_ = firstNodes_.data();
  std::size_t nodeChunkSize_ = firstNodes_.size();
  std::size_t nodesUsed_ = 0;
  std::vector<std::unique_ptr<XMLNode[]>> nodeChunks_;
  const XMLNode** nextPointer_ = firstPointers_.data();
  std::size_t pointersLeft_ = firstPointers_.size();
  std::size_t pointerChunkSize_ = firstPointers_.size();
  std::vector<std::unique_ptr<const XMLNode*[]>> pointerChunks_;
};

// The shared budget the parses of this thread draw from (see xml_shared_budget.hpp), if any.
thread_local SharedParseBudget* sharedParseBudget = nullptr;

// The memory one parse holds, counted against its limit: expat's own allocations (through the
// allocation handlers below) and the tree's nodes and texts; drawn from the shared budget, when
// there is one, as it grows.

struct MemoryBudget {
  std::size_t limit;
  SharedParseBudget* shared = sharedParseBudget;
  std::size_t used = 0;
  std::size_t drawn = 0;  // from the shared budget: at least the most `used` has been
  bool exceeded = false;

  // A small document draws once.
  static constexpr std::size_t grain = 64 * 1024;

  bool take(std::size_t bytes) {
    if (used > limit || bytes > limit - used) {
      exceeded = true;
      return false;
    }
    if (shared && bytes > drawn - used) {
      std::size_t more = std::max(grain, bytes - (drawn - used));
      if (!shared->draw(more)) {
        exceeded = true;
        return false;
      }
      drawn += more;
    }
    used += bytes;
    return true;
  }
  void give(std::size_t bytes) { used -= std::min(bytes, used); }
};

}  // namespace

SharedParseBudget::SharedParseBudget(std::function<bool(std::size_t)> draw)
    : draw_(std::move(draw)), outer_(sharedParseBudget) {
  sharedParseBudget = this;
}

SharedParseBudget::~SharedParseBudget() { sharedParseBudget = outer_; }

bool SharedParseBudget::draw(std::size_t bytes) {
  if (draw_(bytes)) return true;
  refused_ = true;
  return false;
}

namespace {

// What the parse running on this thread counts expat's allocations against. Expat's allocation
// handlers take no context, so it is found here; a parse never waits, so its whole life runs on
// one thread.
struct ParseMemory {
  MemoryBudget* budget;
  std::uint64_t parse;         // which parse of this thread (blocks carry it, see BlockHeader)
  std::size_t expatBytes = 0;  // held by expat for this parse, counted in the budget
};
thread_local ParseMemory* parseMemory = nullptr;
thread_local std::uint64_t parsesOnThread = 0;
// Bytes expat holds on this thread, for whichever parse: between parses, what the thread's kept
// parser holds.
thread_local std::size_t expatBytesOnThread = 0;

// Each expat block carries its size and the parse that allocated it in front: freeing it gives
// the bytes back to that parse's budget, and a block a kept parser took over from an earlier
// parse is not counted twice.
struct BlockHeader {
  std::size_t size;
  std::uint64_t parse;
};
constexpr std::size_t blockHeader = alignof(std::max_align_t);
static_assert(sizeof(BlockHeader) <= blockHeader);

BlockHeader headerOf(const char* block) {
  BlockHeader header;
  std::memcpy(&header, block, sizeof header);
  return header;
}

// Counts `bytes` for the running parse; false when its budget is spent.
bool takeForParse(ParseMemory* memory, std::size_t bytes) {
  if (!memory) return true;
  if (!memory->budget->take(bytes)) return false;
  memory->expatBytes += bytes;
  return true;
}

void giveForParse(ParseMemory* memory, std::size_t bytes) {
  if (!memory) return;
  memory->budget->give(bytes);
  memory->expatBytes -= std::min(bytes, memory->expatBytes);
}

void* budgetMalloc(std::size_t size) {
  if (size > SIZE_MAX - blockHeader) return nullptr;
  ParseMemory* memory = parseMemory;
  if (!takeForParse(memory, size + blockHeader)) return nullptr;
  auto* block = static_cast<char*>(std::malloc(size + blockHeader));
  if (!block) {
    giveForParse(memory, size + blockHeader);
    return nullptr;
  }
  BlockHeader header{size, memory ? memory->parse : 0};
  std::memcpy(block, &header, sizeof header);
  expatBytesOnThread += size + blockHeader;
  return block + blockHeader;
}

void budgetFree(void* pointer) {
  if (!pointer) return;
  char* block = static_cast<char*>(pointer) - blockHeader;
  BlockHeader header = headerOf(block);
  ParseMemory* memory = parseMemory;
  if (memory && header.parse == memory->parse) giveForParse(memory, header.size + blockHeader);
  expatBytesOnThread -= std::min(header.size + blockHeader, expatBytesOnThread);
  std::free(block);
}

void* budgetRealloc(void* pointer, std::size_t size) {
  if (!pointer) return budgetMalloc(size);
  if (size > SIZE_MAX - blockHeader) return nullptr;
  char* block = static_cast<char*>(pointer) - blockHeader;
  BlockHeader old = headerOf(block);
  ParseMemory* memory = parseMemory;
  // What this parse has counted for the block: a block of an earlier parse counts whole, as if
  // it were allocated now.
  std::size_t before = memory && old.parse == memory->parse ? old.size + blockHeader : 0;
  std::size_t after = size + blockHeader;
  if (after > before && !takeForParse(memory, after - before)) return nullptr;
  auto* grown = static_cast<char*>(std::realloc(block, size + blockHeader));
  if (!grown) {
    if (after > before) giveForParse(memory, after - before);
    return nullptr;
  }
  if (before > after) giveForParse(memory, before - after);
  expatBytesOnThread += size;
  expatBytesOnThread -= std::min(old.size, expatBytesOnThread);
  BlockHeader header{size, memory ? memory->parse : 0};
  std::memcpy(grown, &header, sizeof header);
  return grown + blockHeader;
}

const XML_Memory_Handling_Suite budgetedMemory = {budgetMalloc, budgetRealloc, budgetFree};

// Receives expat's events during one parse.
struct Builder {
  struct Open {
    XMLNode* node;
    std::size_t firstChild;  // where its children begin in `children`
  };

  XML_Parser parser;
  Document* document;
  MemoryBudget* budget;
  std::size_t documentSize;
  std::size_t itemsLeft;                   // elements and attributes the document may still hold
  std::size_t maxAttributes;               // per element
  std::vector<Open> open{};                // innermost last
  std::vector<const XMLNode*> children{};  // children of the open elements, collected in order
  std::exception_ptr failure{};            // an exception may not cross expat's C frames
  bool overLimit = false;                  // refused for its cost, not for its form
  // Where expat's last event ended, as expat counts: in the bytes it was given, which lack the
  // runs of text taken past it (see takeRun), `skipped` bytes in all. Noted only in documents
  // that have such a run.
  bool noteEvents = false;
  std::size_t lastEventEnd = 0;
  std::size_t skipped = 0;

  // Where the event expat reports now began, in the document.
  std::size_t eventStart() const {
    return static_cast<std::size_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(parser), 0)) + skipped;
  }
  void noteEvent() {
    if (!noteEvents) return;
    lastEventEnd = static_cast<std::size_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(parser), 0)) +
                   static_cast<std::size_t>(std::max(XML_GetCurrentByteCount(parser), 0));
  }

  void fail() {
    failure = std::current_exception();
    XML_StopParser(parser, XML_FALSE);
  }
  void refuse() {
    overLimit = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* builder = static_cast<Builder*>(data);
  builder->noteEvent();
  std::size_t count = 0;
  while (attributes[2 * count]) ++count;
  if (count > builder->maxAttributes || builder->itemsLeft <= count) {
    builder->refuse();
    return;
  }
  builder->itemsLeft -= 1 + count;
  std::string_view local = localName(name);
  std::size_t cost = sizeof(XMLNode) + sizeof(XMLNode*) + local.size();
  for (std::size_t i = 0; i < 2 * count; ++i) cost += std::strlen(attributes[i]);
  cost += count * sizeof(XMLNode::Attribute);
  if (!builder->budget->take(cost)) {
    builder->refuse();
    return;
  }
  try {
    XMLNode* node = builder->document->make();
    node->name = local;
    if (count > 0) {
      node->attributes.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::string_view key = attributeKey(localName(attributes[2 * i]));
        node->attributes.push_back({std::string(key), std::string(attributes[2 * i + 1])});
      }
      settleAttributes(node->attributes);
    }
    if (builder->open.empty()) builder->document->root = node;
    else builder->children.push_back(node);
    builder->open.push_back({node, builder->children.size()});
  } catch (...) {
    builder->fail();
  }
}

// A text past this length is given room for the rest of the document at once (see onText).
constexpr std::size_t longText = 1 << 20;

// A long text that ended well short of the room it was given lets the rest go.
void fitText(Builder& builder, XMLNode& node) {
  std::string& text = node.text;
  const std::size_t before = text.capacity();
  if (before <= longText || before - text.size() <= text.size() / 8) return;
  text.shrink_to_fit();
  builder.budget->give(before - std::min(before, text.capacity()));
}

// The element's children are complete: they move into the document.
void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* builder = static_cast<Builder*>(data);
  builder->noteEvent();
  if (builder->open.empty()) return;
  try {
    Builder::Open closing = builder->open.back();
    builder->open.pop_back();
    fitText(*builder, *closing.node);
    auto all = std::span<const XMLNode* const>(builder->children);
    closing.node->children = builder->document->keep(all.subspan(closing.firstChild));
    builder->children.resize(closing.firstChild);
  } catch (...) {
    builder->fail();
  }
}

// Text and CDATA alike arrive here, possibly split into several pieces. A text that doubles its
// way up (a mail's Base64 of tens of megabytes) would end up with room for twice its length, and
// pass through 1.5 times that on each step; a long one cannot be longer than what is left of the
// document, so it gets that much once, and gives back what it did not use when it ends.
// Here `length` bytes of text that begin at `at` in the document (by default: where expat's
// current event began) join the open element's own.
void appendText(Builder& builder, const char* text, std::size_t length, std::size_t at = SIZE_MAX) {
  if (builder.open.empty()) return;
  std::string& into = builder.open.back().node->text;
  const std::size_t before = into.capacity();
  const std::size_t needed = into.size() + length;
  std::size_t room = before;
  if (needed > before) {
    room = std::max(needed, 2 * before);
    if (room > longText) {
      if (at == SIZE_MAX) at = builder.eventStart();
      std::size_t rest = builder.documentSize - std::min(at, builder.documentSize);
      room = std::max(needed, into.size() + rest);
    }
    room = std::max(room, 2 * before);  // what the library allocates at the least
  }
  // Short texts count their characters, as ever; the room of a long one counts whole, once: the
  // pieces that later fill it were counted with it.
  std::size_t cost = length;
  if (room > longText) cost = before > longText ? room - before : std::max(cost, room - before);
  if (!builder.budget->take(cost)) {
    builder.refuse();
    return;
  }
  try {
    if (room > before) into.reserve(room);
    into.append(text, length);
  } catch (...) {
    builder.fail();
  }
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto* builder = static_cast<Builder*>(data);
  builder->noteEvent();
  appendText(*builder, text, static_cast<std::size_t>(length));
}

// A run of text longer than this, of nothing but Base64 and white space, goes into the tree past
// expat (see takeRun).
constexpr std::size_t longRun = longText;

// Whether expat would pass these bytes on as they are, as character data inside an element or a
// CDATA section: Base64's alphabet and padding, blanks and line feeds (not a carriage return,
// which expat turns into a line feed). Read in blocks, stopping at the first block with anything
// else.
constexpr std::array<std::uint8_t, 256> notPlainBase64 = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = table[c - 'A' + 'a'] = 0;
  for (int c = '0'; c <= '9'; ++c) table[c] = 0;
  for (char c : {'+', '/', '=', ' ', '\t', '\n'}) table[static_cast<unsigned char>(c)] = 0;
  return table;
}();

bool isPlainBase64(std::string_view text) {
  constexpr std::size_t block = 4096;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t start = 0; start < text.size(); start += block) {
    const std::size_t end = std::min(text.size(), start + block);
    std::uint8_t other = 0;
    for (std::size_t i = start; i < end; ++i) other |= notPlainBase64[bytes[i]];
    if (other) return false;
  }
  return true;
}

struct TextRun {
  std::size_t begin;
  std::size_t end;  // at the '<' that follows it
};

// The next run of plain Base64 at or after `from` longer than longRun: from just behind a '>' to
// the next '<'. Such a run holds a whole stretch of half its least length that has no '<' at
// all, and most stretches of a document have one within a few bytes: only those without are
// looked at more closely.
std::optional<TextRun> nextLongRun(std::string_view bytes, std::size_t from) {
  constexpr std::size_t stretch = longRun / 2;
  for (std::size_t at = from; at + stretch <= bytes.size();) {
    if (bytes.substr(at, stretch).find('<') != std::string_view::npos) {
      at += stretch;
      continue;
    }
    const std::size_t open = bytes.rfind('<', at);
    const std::size_t next = bytes.find('<', at + stretch);
    if (next == std::string_view::npos) return std::nullopt;
    if (open != std::string_view::npos && open >= from && next - open > longRun) {
      std::size_t close = bytes.substr(0, next).find('>', open);
      if (close != std::string_view::npos && next - close - 1 > longRun &&
          isPlainBase64(bytes.substr(close + 1, next - close - 1)))
        return TextRun{close + 1, next};
    }
    at = next;
  }
  return std::nullopt;
}

// Expat reads a text byte by byte and copies it twice on its way into the tree (into its buffer,
// then into the text); a mail's Base64 of tens of megabytes is most of a request. A long run of
// plain Base64 is instead added to the open element's text as it stands, once expat has read
// everything before it: the last event expat reported (a tag or text) ended right where the run
// begins, and an element is open. Anywhere else (inside a comment, a tag, outside the root
// element) expat holds an unfinished token or no element is open, and reads the run itself.
// Only where expat reads a byte per character of Base64 (not in UTF-16, which a byte order mark
// or a zero in the first two bytes gives away).
bool readsByteWise(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] == '\0' || bytes[1] == '\0') return false;
  const auto first = static_cast<unsigned char>(bytes[0]), second = static_cast<unsigned char>(bytes[1]);
  return !((first == 0xFE && second == 0xFF) || (first == 0xFF && second == 0xFE));
}

bool takeRun(Builder& builder, std::string_view bytes, TextRun run) {
  if (builder.open.empty() || builder.lastEventEnd + builder.skipped != run.begin) return false;
  appendText(builder, bytes.data() + run.begin, run.end - run.begin, run.begin);
  builder.skipped += run.end - run.begin;
  return true;
}

// No document the gateway reads has a DTD (SOAP forbids them); one that has could declare
// entities that expand a small request into a huge tree.
void XMLCALL refuseDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<Builder*>(data)->parser, XML_FALSE);
}

int XMLCALL refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

// The secret that salts expat's hash tables, so that nobody can send names that all collide.
// Made once per process from the system's random source: asking for one per parse, as expat does
// by itself, costs a third of the parse of a small request.
unsigned long hashSalt() {
  static const unsigned long salt = [] {
    unsigned long value = 0;
    std::random_device source;
    for (int i = 0; i < 2; ++i) value = (value << 32) ^ source();
    return value;
  }();
  return salt;
}

// One parser per thread, reset between documents: creating one costs about as much as parsing
// a small request. It is kept only while it holds little (a large document leaves a large
// buffer behind), and a parse that starts while it is in use makes a parser of its own.
struct ThreadParser {
  XML_Parser parser = nullptr;
  bool inUse = false;
  ~ThreadParser() {
    if (parser) XML_ParserFree(parser);
  }
};
thread_local ThreadParser threadParser;
constexpr std::size_t keptParserBytes = 64 * 1024;

// A parser for one document on this thread, given back (kept or freed) when it goes.
class ParserLease {
 public:
  ParserLease() {
    if (!threadParser.inUse) {
      if (threadParser.parser && XML_ParserReset(threadParser.parser, nullptr)) {
        parser_ = threadParser.parser;
      } else {
        if (threadParser.parser) XML_ParserFree(threadParser.parser);
        threadParser.parser = parser_ = create();
      }
      if (parser_) threadParser.inUse = kept_ = true;
    } else {
      parser_ = create();
    }
  }
  ~ParserLease() {
    if (!kept_) {
      if (parser_) XML_ParserFree(parser_);
      return;
    }
    threadParser.inUse = false;
    if (expatBytesOnThread > keptParserBytes) {
      XML_ParserFree(threadParser.parser);
      threadParser.parser = nullptr;
    }
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  XML_Parser get() const { return parser_; }

 private:
  static XML_Parser create() { return XML_ParserCreate_MM(nullptr, &budgetedMemory, &namespaceSeparator); }

  XML_Parser parser_ = nullptr;
  bool kept_ = false;
};

// The root of `bytes`, or null when they are not a well-formed document. Throws XMLTreeError
// when the document is beyond `limits`.
XMLNode* build(std::string_view bytes, Document& document, const XMLLimits& limits, std::size_t* treeBytes) {
  MemoryBudget budget{limits.maxMemory};
  ParseMemory memory{&budget, ++parsesOnThread};
  ParseMemory* outer = parseMemory;
  parseMemory = &memory;
  struct Restore {
    ParseMemory* outer;
    ~Restore() { parseMemory = outer; }
  } restore{outer};

  ParserLease parser;
  if (!parser.get()) {
    if (budget.exceeded) throw XMLTreeError();
    throw std::bad_alloc();
  }
  Builder builder{parser.get(), &document, &budget, bytes.size(), limits.maxItems, limits.maxAttributesPerElement};
  // Room for a request's depth and children from the start, instead of regrowing in steps of two.
  builder.open.reserve(32);
  builder.children.reserve(64);
  XML_SetHashSalt(parser.get(), hashSalt());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), refuseDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(parser.get(), refuseExternalEntity);

  // Expat copies its input into a buffer of its own (rounded up to a power of two): in pieces,
  // that buffer stays near the piece's size instead of twice the document's.
  constexpr std::size_t piece = 4u << 20;
  bool ok = true;
  std::size_t at = 0;
  auto feedUpTo = [&](std::size_t end, bool last) {
    do {
      std::size_t n = std::min(piece, end - at);
      ok = XML_Parse(parser.get(), bytes.data() + at, static_cast<int>(n), last && at + n == end) == XML_STATUS_OK;
      at += n;
    } while (ok && at < end);
  };
  std::optional<TextRun> run = bytes.size() > longRun && readsByteWise(bytes) ? nextLongRun(bytes, 0) : std::nullopt;
  builder.noteEvents = run.has_value();
  while (ok && run) {
    feedUpTo(run->begin, false);
    if (!ok || builder.failure || builder.overLimit) break;
    if (takeRun(builder, bytes, *run)) at = run->end;
    else feedUpTo(run->end, false);
    run = nextLongRun(bytes, at);
  }
  if (ok && !builder.failure && !builder.overLimit) feedUpTo(bytes.size(), true);

  if (builder.failure) std::rethrow_exception(builder.failure);
  // Over a limit (expat's own allocations included): refused as it stands, without the second
  // attempt a repaired CDATA section would get.
  if (builder.overLimit || budget.exceeded) throw XMLTreeError();
  // What expat still holds is the parser's, not the tree's.
  *treeBytes = budget.used - std::min(memory.expatBytes, budget.used);
  return ok ? document.root : nullptr;
}

// `bytes` with each invalid UTF-8 sequence inside a CDATA section replaced by U+FFFD, or none
// when there is nothing to replace. The replacement holds no markup character, so it changes
// nothing but the validity of the section's bytes.
std::optional<std::string> withCDATARepaired(std::string_view bytes) {
  static constexpr std::string_view opening = "<![CDATA[";
  static constexpr std::string_view closing = "]]>";
  std::optional<std::string> repaired;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t start = bytes.find(opening, search);
    if (start == std::string_view::npos) break;
    std::size_t contentStart = start + opening.size();
    std::size_t end = bytes.find(closing, contentStart);
    if (end == std::string_view::npos) break;
    std::string_view content = bytes.substr(contentStart, end - contentStart);
    if (!isValidUTF8(content)) {
      if (!repaired) repaired.emplace().reserve(bytes.size() + 16);
      repaired->append(bytes.substr(copied, contentStart - copied));
      repaired->append(repairUTF8(content));
      copied = end;
    }
    search = end + closing.size();
  }
  if (repaired) repaired->append(bytes.substr(copied));
  return repaired;
}

}  // namespace

std::shared_ptr<const XMLNode> XMLNode::parse(std::string_view bytes, const XMLLimits& limits, std::size_t* treeBytes) {
  std::size_t used = 0;
  auto document = std::make_shared<Document>();
  XMLNode* root = build(bytes, *document, limits, &used);
  if (!root) {
    // Expat refuses invalid UTF-8 anywhere; inside CDATA it is taken as U+FFFD instead.
    auto repaired = withCDATARepaired(bytes);
    if (!repaired) throw XMLTreeError();
    document = std::make_shared<Document>();
    root = build(*repaired, *document, limits, &used);
    if (!root) throw XMLTreeError();
  }
  if (treeBytes) *treeBytes = used;
  return std::shared_ptr<const XMLNode>(document, root);
}

const std::string* XMLNode::attribute(std::string_view attributeName) const {
  auto found = std::lower_bound(attributes.begin(), attributes.end(), attributeName,
                                [](const Attribute& a, std::string_view n) { return a.name < n; });
  return found != attributes.end() && found->name == attributeName ? &found->value : nullptr;
}

const XMLNode* XMLNode::child(std::string_view childName) const {
  for (const XMLNode* c : children)
    if (c->name == childName) return c;
  return nullptr;
}

std::vector<const XMLNode*> XMLNode::all(std::string_view childName) const {
  std::vector<const XMLNode*> found;
  for (const XMLNode* c : children)
    if (c->name == childName) found.push_back(c);
  return found;
}

const XMLNode* XMLNode::at(std::initializer_list<std::string_view> path) const {
  const XMLNode* node = this;
  for (std::string_view step : path) {
    node = node->child(step);
    if (!node) return nullptr;
  }
  return node;
}

std::vector<const XMLNode*> XMLNode::descendants(std::string_view descendantName) const {
  std::vector<const XMLNode*> found;
  // Depth first with an explicit stack: children go on in reverse so they come off in order.
  std::vector<const XMLNode*> pending(children.rbegin(), children.rend());
  while (!pending.empty()) {
    const XMLNode* node = pending.back();
    pending.pop_back();
    if (node->name == descendantName) found.push_back(node);
    pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  return found;
}

// --- Escaping ---------------------------------------------------------------------------------

namespace {

enum ByteClass : std::uint8_t { keep, amp, lt, gt, quot, drop, multibyte };

constexpr std::array<std::uint8_t, 256> byteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = drop;
  table['\t'] = table['\n'] = table['\r'] = keep;
  table['&'] = amp;
  table['<'] = lt;
  table['>'] = gt;
  table['"'] = quot;
  for (int c = 0x80; c < 0x100; ++c) table[c] = multibyte;
  return table;
}();

}  // namespace

void appendXMLEscaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;

  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(text.data() + run, from - run);
    out.append(with);
    run = to;
  };

  while (i < length) {
    switch (byteClasses[s[i]]) {
      // clang-format off
      case keep: ++i; break;
      case amp: replace(i, i + 1, "&amp;"); ++i; break;
      case lt: replace(i, i + 1, "&lt;"); ++i; break;
      case gt: replace(i, i + 1, "&gt;"); ++i; break;
      case quot: replace(i, i + 1, "&quot;"); ++i; break;
      case drop: replace(i, i + 1, {}); ++i; break;
      // clang-format on
      default: {
        std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) replace(start, i, replacementCharacter);
        else if (c == 0xFFFE || c == 0xFFFF) replace(start, i, {});
      }
    }
  }
  out.append(text.data() + run, length - run);
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendXMLEscaped(out, text);
  return out;
}

}  // namespace kw
