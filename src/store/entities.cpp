/*
 * Names the store's entity types to RegisterEntity, with one call per type and no other work. Each
 * call needs the full type, so a new table takes two edits here: its header in the include list
 * and its line in the function.
 */
#include "store/entities.hpp"

#include "store/account_settings.hpp"
#include "store/address_book_contact.hpp"
#include "store/contact_permission_oauth.hpp"
#include "store/conversation.hpp"
#include "store/device_notification.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/email_provider.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/friendship.hpp"
#include "store/installation.hpp"
#include "store/mapper.hpp"
#include "store/notification.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"
#include "store/signature_attachment.hpp"
#include "store/social_media.hpp"
#include "store/task.hpp"
#include "store/version.hpp"

namespace qvx::store {

// The function returns nothing, so a caller learns of no outcome from it. It has to run before the
// schema sync or the template database is built, because a type registered later is not in the set
// they work from.
void RegisterStoreEntities() {
  // One line per table; order has no effect.
  RegisterEntity<EmailAccount>();
  RegisterEntity<EmailSettings>();
  // A type's name need not match its table: EmailFolder::Schema() names the table folder, and
  // hand-written SQL has to use that name.
  RegisterEntity<EmailFolder>();
  RegisterEntity<QvxEmail>();
  RegisterEntity<QvxEmailData>();
  RegisterEntity<QvxEmailMeta>();
  RegisterEntity<EmailAttachment>();
  RegisterEntity<SignatureAttachment>();
  RegisterEntity<RecipientEmail>();
  RegisterEntity<EmailUser>();
  RegisterEntity<SavedEmailUser>();
  RegisterEntity<QvxEmailConversation>();
  RegisterEntity<QvxEmailConversationFolder>();
  RegisterEntity<Task>();
  RegisterEntity<OauthAccessToken>();
  RegisterEntity<QvxUser>();
  RegisterEntity<PgpKey>();
  RegisterEntity<AccountSettings>();
  RegisterEntity<Installation>();
  RegisterEntity<GeneralSettings>();
  RegisterEntity<Friendship>();
  RegisterEntity<SocialMedia>();
  RegisterEntity<QvxNotification>();
  RegisterEntity<EmailProviderProvider>();
  RegisterEntity<EmailProviderDomain>();
  RegisterEntity<EmailProviderServer>();
  RegisterEntity<EmailProviderServerDomain>();
  RegisterEntity<EmailProviderInstruction>();
  RegisterEntity<AddressBookContact>();
  RegisterEntity<AddressBookContactTrack>();
  RegisterEntity<ContactPermissionOauthSettings>();
  RegisterEntity<Version>();
  RegisterEntity<DeviceNotification>();
}

}  // namespace qvx::store
