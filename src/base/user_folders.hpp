#pragma once
// The per-user folders of the process: where it keeps its database, mail, keys and log. Each
// is created when missing (0700) and recorded as a run-time key for every room to read.
#include "base/result.hpp"

namespace qvx::base {

// AppUserConfigDir, AppUserCacheDir (both the same folder) and AppUserLogDir, with "dev" as
// a last element in the dev run mode. No home folder, or a folder that cannot be made, is
// logged at critical level and returned.
Status InitUserFolders();

// Under AppUserCacheDir: qvx_mail_dir, qvx_signature_attachment_dir and
// address_book_avatar_dir. A folder that cannot be made is logged and returned.
Status InitMailFolders();

}  // namespace qvx::base
