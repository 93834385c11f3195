// The answers of the fake as a POA writes them: a SOAP 1.1 envelope around the method's
// response element, whose own children are in the GroupWise methods namespace and everything
// deeper in the types namespace, ending with the status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kw::fakepoa {

// How the answers spell their namespaces. The gateway must read by local name alone, so tests can
// switch the fake away from the usual prefixes.
enum class AnswerStyle {
  prefixed,          // SOAP-ENV:, gwm: (methods), gwt: (types), as a POA writes them
  defaultNamespace,  // no prefixes: xmlns="..." on the response element and on each types subtree
  oddPrefixes,       // unusual prefixes for every namespace
};

class XmlOut {
 public:
  explicit XmlOut(AnswerStyle style);

  // Elements: the response element is depth 0; its children are in the methods namespace,
  // everything deeper in the types namespace.
  XmlOut& open(std::string_view name);
  // An attribute of the element just opened; `value` is escaped.
  XmlOut& attribute(std::string_view name, std::string_view value);
  // xsi:type of the element just opened, a type of the types namespace ("Mail").
  XmlOut& type(std::string_view typeName);
  XmlOut& text(std::string_view value);  // escaped
  XmlOut& close();
  XmlOut& leaf(std::string_view name, std::string_view value);
  // Only when `value` is not empty.
  XmlOut& leafIfAny(std::string_view name, std::string_view value);
  XmlOut& flag(std::string_view name, bool value) { return leaf(name, value ? "1" : "0"); }
  // A leaf of the response element that the schema takes from the types namespace by reference
  // (getQuickMessagesResponse's startDate).
  XmlOut& typesLeaf(std::string_view name, std::string_view value);

  std::size_t depth() const { return open_.size(); }
  // The written elements (every open one closed).
  std::string take();

 private:
  void finishTag();
  std::string qualified(std::string_view name, std::size_t depth) const;

  AnswerStyle style_;
  std::string out_;
  std::vector<std::string> open_;
  bool tagOpen_ = false;
};

// A whole answer document: the envelope around `responseElement`.
std::string envelope(AnswerStyle style, std::string_view responseElement);

// The response element of `method` ("getItemRequest" -> "getItemResponse") holding `content`
// (written by an XmlOut that had the response element open) and the status.
std::string responseName(std::string_view method);
std::string statusAnswer(AnswerStyle style, std::string_view method, int code, std::string_view description);
// Same, with the code written as the literal text `codeText`.
std::string rawStatusAnswer(AnswerStyle style, std::string_view method, std::string_view codeText);
std::string answerWithoutStatus(AnswerStyle style, std::string_view method);
// A SOAP 1.1 Fault.
std::string soapFault(std::string_view faultCode, std::string_view faultString);
// A body that is not well-formed XML: an answer cut off in the middle.
std::string malformedAnswer(std::string_view method);
// A well-formed answer (status 0) whose response element also holds `elements` empty elements.
std::string floodedAnswer(std::string_view method, std::size_t elements);

}  // namespace kw::fakepoa
