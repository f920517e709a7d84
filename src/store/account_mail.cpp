/*
 * Clears the stored mail of one account from six tables, first making sure that the tables exist
 * and then deleting by account id inside a single transaction.
 */
#include "store/account_mail.hpp"

#include "store/conversation.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"

namespace qvx::store {

Status DeleteEmailAccountMail(std::int64_t account_id) {
  for (const TableSchema* table :
       {&QvxEmailConversationFolder::Schema().schema(), &QvxEmailConversation::Schema().schema(),
        &QvxEmailData::Schema().schema(), &EmailAttachment::Schema().schema(), &QvxEmail::Schema().schema(),
        &EmailFolder::Schema().schema()}) {
    // Runs before the transaction opens, so a failure here returns with no row deleted.
    if (auto s = EnsureTable(*table); !s) return s;
  }
  const Values id{account_id};
  return InTransaction([&]() -> Status {
    for (const char* sql : {"DELETE FROM qvx_email_conversation_folders WHERE email_account_id = ?",
                            "DELETE FROM qvx_email_conversations WHERE email_account_id = ?",
                            "DELETE FROM qvx_email_data WHERE email_account_id = ?",
                            "DELETE FROM email_attachment WHERE email_account_id = ?",
                            "DELETE FROM email WHERE email_account_id = ?",
                            "DELETE FROM folder WHERE folder_email_account_id = ?"}) {
      // Tests for a failed statement, not for the row count: an account with no rows in a table
      // passes. Returning the error from the lambda makes the transaction undo the earlier
      // deletes.
      if (auto n = Exec(sql, id); !n) return n.error();
    }
    return {};
  });
}

}  // namespace qvx::store
