#pragma once
// What the relay records of a copy it sends through the service or takes in from it: column
// writes only, so that what synchronisation or the user changes meanwhile in the same rows
// survives.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email_data.hpp"

namespace qvx::store {

// The copy's delivery state as the service reported it.
base::Status SaveRelayedCopyStatus(std::int64_t copy_id, const std::string& non_qvx_status, std::int64_t expires_at,
                                   std::int64_t imap_synch_id);
// The same, and the copy marked as reported to the service, in one write.
base::Status SaveReportedRelayedCopyStatus(std::int64_t copy_id, const std::string& non_qvx_status,
                                           std::int64_t expires_at, std::int64_t imap_synch_id);
// The copy marked as reported to the service.
base::Status MarkCopySynchedWithApi(std::int64_t copy_id);
// A relayed message appended to the server and reported: the service's id for it and its
// expiry, and the copy marked as reported, in one write.
base::Status SaveReportedRelayedDelivery(std::int64_t copy_id, std::int64_t imap_synch_id, std::int64_t expires_at);
// The serial number the service gave the uploaded copy.
base::Status SaveCopyQvxMessageId(std::int64_t copy_id, const std::string& serial);

// The send record's state.
base::Status SetEmailMetaState(std::int64_t meta_id, const std::string& state);
// Moves the state of a record of `status` from `from` to `to`; false when another run moved
// it first.
base::Result<bool> MoveEmailMetaState(std::int64_t meta_id, const std::string& status, const std::string& from,
                                      const std::string& to);
// The time an upload ended as failed.
base::Status SetEmailMetaUploadFailedAt(std::int64_t meta_id, std::int64_t at);
// The send records of `status` and one of `types` whose copies are the user's.
base::Result<std::vector<QvxEmailMeta>> GetUserEmailMetas(std::int64_t user_id, const std::string& status,
                                                          const std::vector<std::string>& types);

}  // namespace qvx::store
