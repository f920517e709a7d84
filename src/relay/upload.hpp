#pragma once
// The relay upload: one queued job per outbox copy posts its stored request to the service
// and hands the copy on to SMTP delivery (verified recipients) or to filing in Sent. A copy
// is posted at most once: its outbox state is "posting" while the call is out, and a call
// whose outcome is unknown is never repeated.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"
#include "sending/email_job.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"

namespace qvx::relay {

inline constexpr const char* kStatePosting = "posting";

struct SendQvxEncryptedEmailTask : jobs::Job<SendQvxEncryptedEmailTask> {
  std::int64_t EmailId = 0;
  template <class S, class V> static void Fields(S& s, V& v) { v("EmailId", s.EmailId); }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 600000; }
  std::string Topic() const override { return "SendQvxEncryptedEmailTask"; }
};

// Queues the upload of the copy unless one is pending or running for it.
base::Status ScheduleSendQvxEncryptedEmailTask(std::int64_t email_id);

// Uploads one outbox copy (message or reply); no error when there is nothing to do.
base::Status SendQvxApiEncryptedEmailFromDraft(const store::QvxEmail& copy, const sending::JobAttempt& attempt);

// The user sent again a copy the service already holds: only the step after the upload is
// queued again.
base::Status RetryQvxApiEncryptedEmailFromLocalDraft(const store::QvxEmail& copy, const store::QvxEmailMeta& meta);
base::Status RetryQvxApiEncryptedReplyEmailFromLocalDraft(const store::QvxEmail& copy,
                                                          const store::QvxEmailMeta& meta);

// Start-up and sign-in: queues the upload of the user's copies that wait for it without a
// job, and the next step of those the service accepted whose next job is missing. A copy
// whose upload ended as failed (refused in its last run, or its outcome unknown) is left
// alone: its failure has been told and the user may send it again.
void SweepRelayOutbox(std::int64_t user_id);

}  // namespace qvx::relay
