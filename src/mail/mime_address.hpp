// Address lists of mail headers (To, Cc, Bcc) as RFC 5322 writes them: display names as atoms
// or quoted strings with quoted pairs, addresses in angle brackets or bare, comments, and
// groups, whose members count as addresses and whose names do not. Pure; what does not fit
// gives no address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::MIMEAddress {

struct Parsed {
  std::string name;
  std::string email;
};

// The addresses of a list such as `"Smith, Anna" <a@x>, b@x (Ben); Team: c@x;`. Members are
// separated by "," (";" too, which careless writers use, and which also ends a group). A member
// with angle brackets gives the address between them and the name before them (encoded words
// decoded), even when that address is empty; a member without gives its bare text when that
// holds an "@". Reading stops after the address that makes the list longer than `limit`.
std::vector<Parsed> parse(std::string_view list, std::size_t limit = SIZE_MAX);

}  // namespace kw::MIMEAddress
