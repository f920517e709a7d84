#pragma once
// The remembered passphrase of the user's private key, sealed with the owner's password pair
// of this room: the session room's keeping (session/passphrase.hpp) with this room's seal and
// the system clock, for the rooms that read or change it outside the settings route.
#include <string>

#include "session/services.hpp"
#include "store/account_settings.hpp"

namespace qvx::keys {

// The owner's password pair as the seal of the remembered passphrase.
session::SecretSeal PassphraseSeal();

std::string GetPassphraseValue(store::AccountSettings& row);
void SetPassphraseValue(store::AccountSettings& row, const std::string& passphrase);

}  // namespace qvx::keys
