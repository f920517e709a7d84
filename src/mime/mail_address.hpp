#pragma once
// A mailbox as messages carry it: the display name (decoded, "" when none) and the addr-spec.
#include <string>

namespace qvx::mime {

struct MailAddress {
  std::string name;
  std::string address;
};

}  // namespace qvx::mime
