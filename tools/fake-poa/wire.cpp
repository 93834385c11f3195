/*
 * Turns the bytes of a SOAP request into a WireRequest in two passes. The first runs Expat with
 * namespaces, checks them, and collects the session, the method name and the raw text inside the
 * method element. The second builds the XMLNode tree, from which the method node is taken. Input
 * that cannot be handled as SOAP throws NotSOAP, whereas a wrong namespace is only noted in
 * namespaceError, so the caller must look at that field even after a normal return.
 */
#include "fake-poa/wire.hpp"

#include <expat.h>

#include <memory>
#include <utility>
#include <vector>

namespace kw::fakepoa {

std::string_view localPart(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

namespace {

// Expat reports names in namespace mode as "uri local" (or "local" without a namespace).
constexpr char separator = ' ';

// Both views point into the text Expat passed to a callback and must not be kept beyond it.
struct Name {
  std::string_view uri;
  std::string_view local;
};

Name split(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.find(separator);
  if (sep == std::string_view::npos) return {{}, n};
  return {n.substr(0, sep), n.substr(sep + 1)};
}

// One pass of a namespace-aware parser over the request: it checks the namespaces of every
// element and xsi:type value, and finds the session header and the method element's extent.
// (The element tree itself comes from XMLNode, which flattens namespaces away.)
class NamespaceCheck {
 public:
  // Only a reference to the body is kept, so the string must outlive this object.
  explicit NamespaceCheck(const std::string& body) : body_(body) {
    parser_ = XML_ParserCreateNS(nullptr, separator);
    if (!parser_) throw NotSOAP("parser not available");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &NamespaceCheck::onStart, &NamespaceCheck::onEnd);
    XML_SetNamespaceDeclHandler(parser_, &NamespaceCheck::onNamespaceStart, &NamespaceCheck::onNamespaceEnd);
    XML_SetCharacterDataHandler(parser_, &NamespaceCheck::onText);
    XML_SetStartDoctypeDeclHandler(parser_, &NamespaceCheck::onDoctype);
  }
  ~NamespaceCheck() { XML_ParserFree(parser_); }
  NamespaceCheck(const NamespaceCheck&) = delete;
  NamespaceCheck& operator=(const NamespaceCheck&) = delete;

  void run(WireRequest& out) {
    out_ = &out;
    // XML_Parse takes the length as an int, so a larger size could not be passed on.
    if (body_.size() > static_cast<std::size_t>(INT32_MAX)) throw NotSOAP("request too large");
    // The whole body goes in as one final piece, which makes Expat's byte positions usable as
    // offsets into body_.
    if (XML_Parse(parser_, body_.data(), static_cast<int>(body_.size()), XML_TRUE) != XML_STATUS_OK) {
      // Stopping the parser in onDoctype also makes XML_Parse fail, so the flag is tested first to
      // give the real reason.
      if (doctype_) throw NotSOAP("a DTD is not allowed");
      throw NotSOAP(std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    if (!sawBody_) throw NotSOAP("no SOAP Body");
    if (!sawMethod_) throw NotSOAP("nothing in the SOAP Body");
  }

 private:
  // Only the first problem is kept, since later ones often follow from it. Parsing goes on, so the
  // method and session are still collected.
  void fail(std::string text) {
    if (out_->namespaceError.empty()) out_->namespaceError = std::move(text);
  }

  // Searching from the back finds the innermost declaration of a prefix. The empty prefix stands
  // for the default namespace; an undeclared prefix gives an empty text, which matches no expected
  // namespace.
  std::string_view resolve(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->first == prefix) return it->second;
    return {};
  }

  // Expat resolves the prefixes of names but not those inside values, so the prefix of a value
  // such as "types:PlainText" is looked up here. The array alternates names and values and ends
  // with a null. `typeAllowed` says whether a type attribute without a namespace is accepted on
  // this element.
  void checkAttributes(const XML_Char** attributes, std::string_view element, bool typeAllowed) {
    for (std::size_t i = 0; attributes[i]; i += 2) {
      Name n = split(attributes[i]);
      std::string_view value = attributes[i + 1];
      if (n.local != "type") continue;
      if (n.uri.empty() && !typeAllowed) {
        fail("attribute type of " + std::string(element) + " is not xsi:type");
        continue;
      }
      if (!n.uri.empty() && n.uri != ns::xsi) {
        fail("attribute type of " + std::string(element) + " is in " + std::string(n.uri));
        continue;
      }
      if (n.uri.empty() && element != "auth") continue;  // a plain attribute such as a phone's type
      auto colon = value.find(':');
      std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : value.substr(0, colon);
      if (resolve(prefix) != ns::types)
        fail("type " + std::string(value) + " of " + std::string(element) + " is not in the types namespace");
    }
  }

  // Works by depth: 0 is the Envelope, 1 Header or Body, 2 the session or the method element, 3
  // the method's direct children, 4 and more what lies within them.
  void start(const XML_Char* rawName, const XML_Char** attributes) {
    Name n = split(rawName);
    std::size_t depth = depth_++;
    if (depth == 0) {
      if (n.uri != ns::soap || n.local != "Envelope") fail("the root is not a SOAP 1.1 Envelope");
      return;
    }
    if (depth == 1) {
      section_ = Section::other;
      if (n.local == "Header") section_ = Section::header;
      if (n.local == "Body") {
        section_ = Section::body;
        sawBody_ = true;
      }
      if (n.uri != ns::soap) fail(std::string(n.local) + " is not in the SOAP namespace");
      return;
    }
    if (section_ == Section::header) {
      if (depth == 2 && n.local == "session") {
        if (n.uri != ns::types) fail("the session header is not in the types namespace");
        inSession_ = true;
        out_->hasSession = true;
      }
      return;
    }
    if (section_ != Section::body) return;
    if (depth == 2) {
      // A further element is reported but does not replace the method. As inMethod_ is false by
      // then, its children are skipped below.
      if (sawMethod_) {
        fail("more than one element in the SOAP Body");
        return;
      }
      sawMethod_ = true;
      inMethod_ = true;
      out_->method = std::string(n.local);
      if (n.uri != ns::methods) fail(out_->method + " is not in the methods namespace");
      // The offset just behind the method's start tag: a tag of 20 bytes that begins at byte 100
      // gives 120.
      innerStart_ = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
      checkAttributes(attributes, n.local, false);
      return;
    }
    if (!inMethod_) return;
    // getQuickMessagesRequest's startDate comes from the types namespace by reference.
    const bool typesByReference = depth == 3 && out_->method == "getQuickMessagesRequest" && n.local == "startDate";
    if (depth == 3 && typesByReference != (n.uri == ns::types))
      fail(std::string(n.local) +
           (typesByReference ? " is not in the types namespace" : " is not in the methods namespace"));
    if (depth >= 4 && n.uri != ns::types) fail(std::string(n.local) + " is not in the types namespace");
    bool typeAllowed = (depth == 3 && n.local == "auth") || n.local == "phone";
    checkAttributes(attributes, n.local, typeAllowed);
    if (depth == 3 && n.local == "auth") {
      // Stays false when auth has no type attribute at all, so that case is refused together with
      // a wrong type.
      bool typed = false;
      for (std::size_t i = 0; attributes[i]; i += 2)
        if (split(attributes[i]).local == "type") typed = localPart(attributes[i + 1]) == "PlainText";
      if (!typed) fail("auth has no type types:PlainText");
    }
  }

  // After the decrement, depth equals the value start() saw for the same element, so 2 again means
  // the session or the method.
  void end() {
    std::size_t depth = --depth_;
    if (depth == 2 && inSession_) inSession_ = false;
    if (depth == 2 && inMethod_) {
      inMethod_ = false;
      // The position of the end tag's first byte. With innerStart_ at 120 and an end tag at 150,
      // the 30 bytes between are copied. An empty method element has both offsets equal and copies
      // nothing.
      auto innerEnd = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
      if (innerEnd > innerStart_ && innerEnd <= body_.size())
        out_->methodInnerXml = body_.substr(innerStart_, innerEnd - innerStart_);
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<NamespaceCheck*>(self)->start(name, attributes);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<NamespaceCheck*>(self)->end(); }
  // Expat reports declarations before the start of the element that carries them, so they are
  // already in place when its attributes are checked. A null prefix is the default namespace, and
  // a null uri cancels it.
  static void XMLCALL onNamespaceStart(void* self, const XML_Char* prefix, const XML_Char* uri) {
    static_cast<NamespaceCheck*>(self)->bindings_.emplace_back(prefix ? prefix : "", uri ? uri : "");
  }
  static void XMLCALL onNamespaceEnd(void* self, const XML_Char* prefix) {
    auto& bindings = static_cast<NamespaceCheck*>(self)->bindings_;
    std::string_view p = prefix ? prefix : "";
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      if (it->first == p) {
        // A reverse iterator's base() is one element further on, so next(it).base() is the forward
        // iterator to the very element `it` refers to.
        bindings.erase(std::next(it).base());
        break;
      }
    }
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    auto* check = static_cast<NamespaceCheck*>(self);
    // Expat may deliver one text in several calls, hence append. Inside the session element depth_
    // is 3, so text of elements nested in it is left out.
    if (check->inSession_ && check->depth_ == 3) check->out_->session.append(text, static_cast<std::size_t>(length));
  }
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* check = static_cast<NamespaceCheck*>(self);
    check->doctype_ = true;
    // Stops for good, before the DTD's own declarations are read.
    XML_StopParser(check->parser_, XML_FALSE);
  }

  enum class Section { none, header, body, other };

  const std::string& body_;
  XML_Parser parser_ = nullptr;
  WireRequest* out_ = nullptr;
  // Used as a stack of prefix and uri, innermost last; an inner declaration hides an outer one
  // until its element ends.
  std::vector<std::pair<std::string, std::string>> bindings_;
  // The number of open elements, which is one more than the depth start() works with for the
  // current element.
  std::size_t depth_ = 0;
  Section section_ = Section::none;
  bool sawBody_ = false, sawMethod_ = false, inMethod_ = false, inSession_ = false, doctype_ = false;
  std::size_t innerStart_ = 0;
};

}  // namespace

WireRequest readWireRequest(const std::string& body, const std::string* soapActionHeader) {
  WireRequest request;
  if (soapActionHeader) {
    request.hasSoapAction = true;
    std::string_view action = *soapActionHeader;
    // The size check keeps a lone quote, which is both front and back, from counting as a quoted
    // value. A pair of quotes with nothing between gives an empty action marked as quoted.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
      request.soapActionQuoted = true;
      action = action.substr(1, action.size() - 2);
    }
    request.soapAction = std::string(action);
  }

  // Has to run before the tree is built, so that a body with a DTD is refused before
  // XMLNode::parse gets it.
  NamespaceCheck(body).run(request);
  try {
    request.document = XMLNode::parse(body);
  } catch (const XMLTreeError&) {
    throw NotSOAP("not well-formed XML");
  }
  const XMLNode* soapBody = request.document->child("Body");
  if (!soapBody || soapBody->children.empty()) throw NotSOAP("nothing in the SOAP Body");
  request.methodNode = soapBody->children.front();
  return request;
}

}  // namespace kw::fakepoa
