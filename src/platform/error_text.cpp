#include "platform/error_text.hpp"

namespace kw {

std::string errorText(std::exception_ptr error) {
  // The gateway's own errors (GroupWiseError, XMLTreeError) carry their description in what().
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unbekannter Fehler";
}

}  // namespace kw
