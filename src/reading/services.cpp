#include "reading/services.hpp"

namespace qvx::reading {

base::Status ReadingServices::Check() const {
  std::string missing;
  if (!SyncWithAPI) missing += " SyncWithAPI";
  if (!ReadUnreadEmails) missing += " ReadUnreadEmails";
  if (missing.empty()) return {};
  return base::MakeError("reading services missing:" + missing);
}

}  // namespace qvx::reading
