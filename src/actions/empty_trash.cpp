#include "actions/empty_trash.hpp"

#include "base/log.hpp"
#include "net/imap_client.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_settings.hpp"
#include "store/removal.hpp"
#include "sync/sync.hpp"

namespace qvx::actions {

namespace log = base::log;

base::Status EmptyTrashFolder(const store::EmailAccount& account, const std::vector<std::int64_t>&,
                              const store::EmailFolder& trash) {
  const std::string prefix = "EmptyTrashFolder[email_account: " + account.EmailAccountEmail + "]";
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) {
    return base::MakeError("Invalid Email Settings", base::ErrorKind::kInvalid);
  }
  auto conn = sync::BorrowImapConnection(prefix, account.Id);
  if (!conn) return conn.error();
  if (auto selected = (*conn)->Select(trash.FullName, false); !selected) {
    log::Error(prefix, "trashFolder selection error ", selected.error());
    return selected.error();
  }
  net::imap::SearchCriteria all;
  all.All = true;
  auto uids = (*conn)->UidSearch(all);
  if (!uids) return uids.error();
  if (uids->empty()) return {};
  const auto set = net::imap::SeqSet::Of(*uids);
  if (auto st = (*conn)->UidStore(set, net::imap::StoreMode::kAdd, true, {"\\Deleted"}); !st) return st.error();
  if (auto st = (*conn)->Expunge(); !st) return st.error();

  // Every local copy of the folder, however many: read in pages so none is missed.
  const std::string dir = account.GetEmailDir();
  for (;;) {
    auto copies = store::QueryRows<store::QvxEmail>("SELECT * FROM email WHERE folder_id = ? ORDER BY id LIMIT 500",
                                                    {store::Value(trash.Id)});
    if (!copies) return copies.error();
    if (copies->empty()) break;
    for (const auto& copy : *copies) {
      auto removed = store::DeleteSingleQvxEmailData(dir, copy);
      if (!removed.status) return removed.status.error();
    }
  }
  log::Info(prefix, "trash emptied", uids->size());
  return {};
}

}  // namespace qvx::actions
