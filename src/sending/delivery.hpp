#pragma once
// Delivery from the outbox: one queued job per stored copy rebuilds the message, proves the
// outgoing login, sends it by SMTP (or, for a draft, files it on the server), tells the
// interface and files the sent copy.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "sending/email_job.hpp"
#include "store/email.hpp"
#include "sync/services.hpp"

namespace qvx::sending {

struct UploadedEmailsTask : jobs::JobWith<UploadedEmailsTask, sync::SyncServices> {
  std::int64_t EmailId = 0;
  template <class S, class V> static void Fields(S& s, V& v) { v("EmailId", s.EmailId); }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "UploadedEmailsTask"; }
  // Each firing takes one message, and several run side by side: a server that never answers
  // (it may hold a delivery for the whole data deadline) holds only its own message, never the
  // mail of the other accounts queued behind it.
  int Firings() const override { return kDeliveryLanes; }
  static constexpr int kDeliveryLanes = 4;
  // Deliveries of one account run one at a time: its hung server never fills the lanes.
  store::TaskLane Lane() const override { return {.input_field = "EmailId", .account_of_email = true}; }
};

// Queues the delivery of the copy unless one is waiting or running for it.
base::Status ScheduleUploadedEmailsTask(std::int64_t email_id);

// Delivers one stored copy in the job's `attempt`; no error when there is nothing to do.
base::Status SendEmailFromDraft(const sync::SyncServices& services, const store::QvxEmail& copy,
                                const JobAttempt& attempt, std::stop_token stop = {});

// Whether an SMTP failure is the server refusing the login (not the network or TLS).
bool IsLoginRefused(const base::Error& error);

}  // namespace qvx::sending
