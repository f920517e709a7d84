#include "store/upper_account_rows.hpp"

#include "store/account_mail.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/signature_attachment.hpp"

namespace qvx::store {

Status DeleteEmailAccountRows(std::int64_t account_id) {
  for (const TableSchema* table : {&SignatureAttachment::Schema().schema(), &EmailSettings::Schema().schema(),
                                   &EmailAccount::Schema().schema()}) {
    if (auto s = EnsureTable(*table); !s) return s;
  }
  const Values id{account_id};
  return InTransaction([&]() -> Status {
    if (auto s = DeleteEmailAccountMail(account_id); !s) return s;
    for (const char* sql : {"DELETE FROM signature_attachment WHERE email_account_id = ?",
                            "DELETE FROM email_settings WHERE email_account_id = ?",
                            "DELETE FROM email_account WHERE id = ?"}) {
      if (auto n = Exec(sql, id); !n) return n.error();
    }
    return {};
  });
}

}  // namespace qvx::store
