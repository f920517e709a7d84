// The contacts room's background work against the fake service: the on-demand contacts check
// and the contact queue's consumer run the address book's import and the service's lists.
#include "api_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "contacts/jobs.hpp"
#include "jobs/registry.hpp"
#include "store/installation.hpp"

namespace qvx::contacts::testing {
namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ApiEnvironment);

class ContactsJobsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The system's address book: one card.
    const std::string folder = ApiEnvironment::Home() + "/jobs-book-" + std::to_string(me_.Id);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/gus.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Gray;Gus;;;\r\nEMAIL:gus@example.test\r\n"
                                          "END:VCARD\r\n";
    ::setenv("QVX_ADDRESS_BOOK_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QVX_ADDRESS_BOOK_DIR");
    ApiTest::TearDown();
  }
  static bool Mirrored() { return store::GetAddressBookContactByPrimaryEmail("gus@example.test").ok(); }
  // The reads of the service's first list page (an import of every list).
  int Imports() { return ServiceCalls("GET", "contacts/friends?page=1&"); }
};

TEST_F(ContactsJobsTest, TheContactsCheckReadsTheBookAsAllowedAndTheServiceListsOfItsUser) {
  CheckContactsTask nobody;
  ASSERT_TRUE(nobody.Exec({}, 1).ok());  // user 0: only logs
  EXPECT_EQ(Imports(), 0);

  // The permission was never decided: the check does not force the read.
  CheckContactsTask check;
  check.UserId = me_.QvxId;
  ASSERT_TRUE(check.Exec({}, 1).ok());
  EXPECT_FALSE(Mirrored());
  EXPECT_EQ(Imports(), 1);

  store::GeneralSettings allowed;
  allowed.ContactPermissionAllowed = 1;
  ASSERT_TRUE(store::CreateOrUpdateGeneralSettings(allowed).ok());
  ASSERT_TRUE(check.Exec({}, 1).ok());
  EXPECT_TRUE(Mirrored());
  EXPECT_EQ(Imports(), 2);
}

TEST_F(ContactsJobsTest, TheContactQueuesConsumerImportsForARequestWithAUser) {
  jobs::JobRegistry registry;
  AddContactConsumer(registry);
  registry.StartConsumers();
  jobs::Queues().PublishContactRequest.Push({0});
  jobs::Queues().PublishContactRequest.Push({me_.QvxId});
  for (int i = 0; i < 500 && Imports() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(registry.StopConsumers(10s));
  EXPECT_EQ(Imports(), 1);
}

}  // namespace
}  // namespace qvx::contacts::testing
