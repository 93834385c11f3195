/*
 * Builds the SOAP answers as plain strings. An XmlOut writes the response element and keeps a
 * stack of the open names, from whose depth it picks the namespace of the next element. The answer
 * functions open the response element, add what they need and leave the closing to take();
 * envelope() then wraps the result and declares the prefixes the writer used, so both must be
 * given the same style. Faults and the deliberately broken or oversized answers bypass the writer
 * and take no style.
 */
#include "fake-poa/answer.hpp"

#include "fake-poa/wire.hpp"
#include "platform/xml_tree.hpp"

namespace kw::fakepoa {

namespace {

struct Prefixes {
  std::string_view soap, methods, types, xsi;
};

// The default-namespace style shares the usual prefixes because its envelope, xsi:type attributes
// and type values still need them. The views point at string literals, so they stay valid after
// the call.
Prefixes prefixesOf(AnswerStyle style) {
  switch (style) {
    case AnswerStyle::oddPrefixes: return {"e", "Q1", "t_", "i"};
    case AnswerStyle::defaultNamespace:  // elements unprefixed; "gwt" only for xsi:type values
    case AnswerStyle::prefixed: break;
  }
  return {"SOAP-ENV", "gwm", "gwt", "xsi"};
}

}  // namespace

XmlOut::XmlOut(AnswerStyle style) : style_(style) { out_.reserve(1024); }

// Depths 0 and 1 take the methods prefix, deeper ones the types prefix. With oddPrefixes, "status"
// at depth 1 becomes "Q1:status" and "code" at depth 2 becomes "t_:code".
std::string XmlOut::qualified(std::string_view name, std::size_t depth) const {
  if (style_ == AnswerStyle::defaultNamespace) return std::string(name);
  Prefixes p = prefixesOf(style_);
  std::string q(depth <= 1 ? p.methods : p.types);
  q += ':';
  q += name;
  return q;
}

// The '>' of a start tag is held back so that attribute() can still append to it. Whatever writes
// content or another tag must call this first.
void XmlOut::finishTag() {
  if (tagOpen_) {
    out_ += '>';
    tagOpen_ = false;
  }
}

XmlOut& XmlOut::open(std::string_view name) {
  finishTag();
  // Taken before the push below, so the response element itself sees depth 0.
  std::size_t depth = open_.size();
  std::string q = qualified(name, depth);
  out_ += '<';
  out_ += q;
  if (style_ == AnswerStyle::defaultNamespace) {
    // Depth 1 inherits the methods default from depth 0, and depths beyond 2 inherit the types
    // default from their ancestor. Each sibling at depth 2 declares it again, because the scope
    // ends with the element.
    if (depth == 0) {
      out_ += " xmlns=\"";
      out_ += ns::methods;
      out_ += '"';
    } else if (depth == 2) {
      out_ += " xmlns=\"";
      out_ += ns::types;
      out_ += '"';
    }
  }
  open_.push_back(std::move(q));
  tagOpen_ = true;
  return *this;
}

// Must follow open() or another attribute directly: after text() or close() the tag is already
// finished and the characters would land in the content.
XmlOut& XmlOut::attribute(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  appendXMLEscaped(out_, value);
  out_ += '"';
  return *this;
}

XmlOut& XmlOut::type(std::string_view typeName) {
  Prefixes p = prefixesOf(style_);
  std::string name(p.xsi);
  name += ":type";
  std::string value(p.types);
  value += ':';
  value += typeName;
  return attribute(name, value);
}

XmlOut& XmlOut::text(std::string_view value) {
  finishTag();
  appendXMLEscaped(out_, value);
  return *this;
}

// Needs an open element. The name comes from the stack as it was written, so the end tag matches
// the start tag in every style.
XmlOut& XmlOut::close() {
  finishTag();
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

XmlOut& XmlOut::leaf(std::string_view name, std::string_view value) {
  open(name);
  text(value);
  return close();
}

// Written without open(), which would give a child of the response element the methods namespace.
// Nothing is pushed, so the depth stays as it was.
XmlOut& XmlOut::typesLeaf(std::string_view name, std::string_view value) {
  finishTag();
  std::string q(name);
  if (style_ != AnswerStyle::defaultNamespace) q = std::string(prefixesOf(style_).types) + ":" + q;
  out_ += '<';
  out_ += q;
  if (style_ == AnswerStyle::defaultNamespace) {
    out_ += " xmlns=\"";
    out_ += ns::types;
    out_ += '"';
  }
  out_ += '>';
  appendXMLEscaped(out_, value);
  out_ += "</" + q + ">";
  return *this;
}

XmlOut& XmlOut::leafIfAny(std::string_view name, std::string_view value) {
  if (!value.empty()) leaf(name, value);
  return *this;
}

// Closes from the innermost element outwards and moves the buffer away, so the writer is finished
// after this call.
std::string XmlOut::take() {
  while (!open_.empty()) close();
  return std::move(out_);
}

// The response element is inserted unescaped and must already be XML.
std::string envelope(AnswerStyle style, std::string_view responseElement) {
  Prefixes p = prefixesOf(style);
  std::string doc;
  doc.reserve(responseElement.size() + 400);
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
  doc += p.soap;
  doc += ":Envelope xmlns:";
  doc += p.soap;
  doc += "=\"";
  doc += ns::soap;
  doc += "\" xmlns:";
  doc += p.types;
  doc += "=\"";
  doc += ns::types;
  doc += "\" xmlns:";
  doc += p.xsi;
  doc += "=\"";
  doc += ns::xsi;
  doc += '"';
  // In the default-namespace style the response element declares the methods namespace itself, so
  // no prefix is needed here.
  if (style != AnswerStyle::defaultNamespace) {
    doc += " xmlns:";
    doc += p.methods;
    doc += "=\"";
    doc += ns::methods;
    doc += '"';
  }
  doc += "><";
  doc += p.soap;
  doc += ":Body>";
  doc += responseElement;
  doc += "</";
  doc += p.soap;
  doc += ":Body></";
  doc += p.soap;
  doc += ":Envelope>";
  return doc;
}

std::string responseName(std::string_view method) {
  std::string name(method);
  auto at = name.rfind("Request");
  // Only a "Request" at the very end is replaced: in "getItemRequest" it is found at 7, and 7 + 7
  // is the length 14. Other names get "Response" appended.
  if (at != std::string::npos && at + 7 == name.size()) name.replace(at, 7, "Response");
  else name += "Response";
  return name;
}

std::string statusAnswer(AnswerStyle style, std::string_view method, int code, std::string_view description) {
  XmlOut out(style);
  out.open(responseName(method));
  // The status element stays open after its code, so that the description lands inside it.
  out.open("status").leaf("code", std::to_string(code));
  if (!description.empty()) out.leaf("description", description);
  return envelope(style, out.take());
}

std::string rawStatusAnswer(AnswerStyle style, std::string_view method, std::string_view codeText) {
  XmlOut out(style);
  out.open(responseName(method));
  out.open("status").open("code").text(codeText);
  return envelope(style, out.take());
}

std::string answerWithoutStatus(AnswerStyle style, std::string_view method) {
  XmlOut out(style);
  out.open(responseName(method));
  return envelope(style, out.take());
}

std::string soapFault(std::string_view faultCode, std::string_view faultString) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  doc += ns::soap;
  doc += "\"><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:";
  appendXMLEscaped(doc, faultCode);
  doc += "</faultcode><faultstring>";
  appendXMLEscaped(doc, faultString);
  doc += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return doc;
}

namespace {

// The envelope up to the open response element, for the answers built by hand below (they are
// broken or oversized on purpose, which the element writer would not produce).
std::string handBuiltAnswerStart(std::string_view method) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  doc += ns::soap;
  doc += "\" xmlns:gwm=\"";
  doc += ns::methods;
  doc += "\"><SOAP-ENV:Body><gwm:";
  doc += responseName(method);
  doc += ">";
  return doc;
}

}  // namespace

std::string malformedAnswer(std::string_view method) {
  // The code element is never closed and the last end tag lacks its '>', so a parser cannot finish
  // the document.
  return handBuiltAnswerStart(method) + "<gwm:status><gwt:code>0</gwm:status";
}

std::string floodedAnswer(std::string_view method, std::size_t elements) {
  std::string doc = handBuiltAnswerStart(method);
  doc.reserve(doc.size() + elements * 4 + 200);
  for (std::size_t i = 0; i < elements; ++i) doc += "<x/>";
  // The status comes after the flood, so a reader has to pass every empty element before it
  // reaches the code.
  doc += "<gwm:status><gwm:code>0</gwm:code></gwm:status></gwm:";
  doc += responseName(method);
  doc += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return doc;
}

}  // namespace kw::fakepoa
