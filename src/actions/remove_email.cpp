// Removal of one message copy (the draft a sent message replaces).
#include "actions/remove_email.hpp"

#include "actions/internal.hpp"
#include "base/log.hpp"
#include "reading/copy_flags.hpp"
#include "store/email_actions.hpp"

namespace qvx::actions {

namespace log = base::log;
using namespace detail;

base::Status RemoveEmail(const sync::SyncServices& services, const store::EmailAccount& account,
                         const store::QvxEmail& row) {
  const std::string prefix = "RemoveEmail.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, row.Id);
  // The UID below is used in this account's mailbox, where another account's row would name an
  // unrelated message.
  if (row.EmailAccountId != account.Id) return base::MakeError("email does not belong to the account");
  const std::string account_dir = account.GetEmailDir();
  const auto uid = RowUid(row);
  if (!uid) {
    reading::DeleteSingleQvxEmail(account_dir, true, row);
    return {};
  }
  store::EmailSettings settings;
  auto conn = Begin(services, prefix, account, &settings);
  if (!conn) return conn.error();
  auto folder = store::GetEmailFolderById(row.FolderId);
  if (!folder || folder->FolderEmailAccountId != account.Id) {
    return folder ? base::MakeError("folder not found") : folder.error();
  }
  // A group of one UID without rows is enough, since DeleteOnServer reads only the folder and the
  // UIDs; the row is handled here.
  Group g{*folder, {}, {}};
  g.uids.Add(*uid);
  if (auto s = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder); !s) return s.error();
  log::Info(prefix, "emailFolder.Name", folder->Name);
  bool moved = false;
  if (auto st = DeleteOnServer(*conn, prefix, settings, g, store::GetEmailTrashFolder(account.Id), &moved); !st) {
    return st;
  }
  // Runs after a move as well. The row is not carried to the trash, so the copy there enters the
  // store with a later synchronisation of that folder.
  reading::DeleteSingleQvxEmail(account_dir, true, row);
  return {};
}

}  // namespace qvx::actions
