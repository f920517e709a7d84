#pragma once
// Puts the contact mirror in place of its placeholders.
namespace qvx::app {

void WireContacts();

}  // namespace qvx::app
