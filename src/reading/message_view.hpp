#pragma once
// The opened message: its whole content as sanitised HTML (decrypted when encrypted), a
// preview, flags, reply lists, attachments with inline images pointed at the download
// route, the outbox state and the previous and next message of the list it came from.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "reading/services.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"

namespace qvx::reading {

// The message view, or nothing when the account, the signed-in user, the download or the
// folder cannot be had, or when the copy is not the signed-in user's; an empty map when the
// copy has no content record.
// A header-only copy is downloaded whole first; a relayed copy takes its state from the
// service through `services`.
std::optional<nlohmann::json> FormatQvxEmailDetail(const ReadingServices& services, const std::string& passphrase,
                                                   const std::string& search, int is_encrypted_folder,
                                                   const store::QvxEmail& email);

// Rewrites every whole "cid:<id>" reference of the given attachment ids (id -> row id) into
// "attachment/download/<row id>", in one pass.
std::string RewriteCidReferences(const std::string& content, const std::vector<std::pair<std::string, std::int64_t>>& ids);

}  // namespace qvx::reading
