#pragma once
// This device's registration with the Quorvex service.
#include <string>

namespace qvx::session {

// Registers the device for the current sign-in (user 0 when nobody is signed in) and stores
// the row; the device id made at the first registration is kept from then on. Failures are
// logged only. One registration at a time.
void InstallQvxUserDevice();

// The stored device id of the current sign-in's registration (else that of the registration
// made before any sign-in); empty when the device was never registered.
std::string CurrentDeviceId();

// "mac" for "darwin", "windows" for a name containing "Windows", else the name itself.
std::string InstallationOsName(const std::string& platform);

}  // namespace qvx::session
