// One firing of the relay upload job against a database and a service, in a process of its
// own: the test that ends it with SIGKILL while its upload is out runs it.
// Arguments: the database file, the service's base URL.
#include <cstdio>
#include <string>

#include "base/config.hpp"
#include "jobs/task_queue.hpp"
#include "relay/upload.hpp"
#include "service/transport.hpp"
#include "store/database.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: relay_upload_child DATABASE BASE_URL\n", stderr);
    return 2;
  }
  qvx::base::Configuration config;
  config.RestApi.ClientId = std::string(64, 'a');
  config.RestApi.ClientSecret = std::string(64, 'b');
  qvx::base::SetConfigForTesting(config);
  if (!qvx::store::OpenDatabaseAt(argv[1], qvx::store::DropChanges).ok()) return 1;
  qvx::service::SetClientSettings(argv[2], config.RestApi.ClientId, config.RestApi.ClientSecret);
  qvx::relay::SendQvxEncryptedEmailTask job;
  (void)qvx::jobs::MsgQConsume(job);
  return 0;
}
