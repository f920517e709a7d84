#pragma once
// The remembered passphrase of the user's private key, kept as the account settings'
// duration says: "never" (not kept), "reboot" (an encrypted copy in a file of a folder in
// memory, gone with a reboot or the sign-out), "forever", or a number of seconds (an
// encrypted copy in the row). The copy is encrypted with the user's password key pair.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "session/services.hpp"
#include "store/account_settings.hpp"

namespace qvx::session {

// The remembered passphrase, or the empty text (never kept, expired, file gone, or not
// decryptable; the cause is logged). An expired passphrase is forgotten: the row's three
// passphrase columns are cleared and saved and its file removed. `seal` opens the copy and
// `clock` tells its expiry.
std::string GetPassphraseValue(store::AccountSettings& row, const SecretSeal& seal, UnixNow clock);

// Remembers a passphrase as the row's duration says, replacing the earlier one, and saves a
// stored row. "never" forgets whatever is kept; any other duration with an empty passphrase
// changes nothing. A failed encryption or file write leaves the row as it was.
void SetPassphraseValue(store::AccountSettings& row, const std::string& passphrase, const SecretSeal& seal,
                        UnixNow clock);

// A duration changed without a new passphrase keeps the remembered one where the new
// duration reads it: into "reboot" the row's copy goes (the file alone remains, so the
// passphrase ends with a reboot); out of "reboot" the file's copy is taken into the row.
void KeepPassphraseAcrossDurations(store::AccountSettings& row, const std::string& old_duration);

// Where passphrase files are made: a folder that no reboot survives. $XDG_RUNTIME_DIR when
// set, else the user's own folder (0700) on the shared-memory file system; the system's
// temporary folder may lie on disk and is never used.
base::Result<std::string> PassphraseFolder();

// At the sign-out: the file of a passphrase remembered until reboot is removed and the
// service user's settings row forgets it.
void ForgetRebootPassphrase(std::int64_t qvx_user_id);

}  // namespace qvx::session
