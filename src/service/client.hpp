#pragma once
// The Quorvex service client: every endpoint, its records and the transport settings.
#include "service/account_api.hpp"
#include "service/contacts_api.hpp"
#include "service/mail_api.hpp"
#include "service/records.hpp"
#include "service/reply.hpp"
#include "service/transport.hpp"
