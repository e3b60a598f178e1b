// The system pages: the configuration form and its update, the database pool form and its
// update, the connection statistics and the log viewer.
//
// Contract: the updates check every number first (a whole number in the key's range; a pool's
// Min not above its Max) and, when one is wrong, show the form again with the values sent and
// the message above it, storing nothing. Otherwise they store the submitted texts under their
// configuration keys (control characters removed, so no value can add a line to the file; a
// field that was not sent keeps its value), save the file, log the change and redirect (303)
// to the form, which says what was done. The configuration update swaps the protected areas
// for those of the saved settings and sets the sessions' idle limit (SessionTimeout) at once.
#pragma once

#include "web/http/http_session.h"

namespace tovenmarsh::web {

void ConfigFormPage(THTTPSession& session);      // 101
void ConfigUpdatePage(THTTPSession& session);    // 102
// The same form sent again: nothing stored, back to the form.
void ConfigSentAgainPage(THTTPSession& session);
void PoolFormPage(THTTPSession& session);        // 111
void PoolUpdatePage(THTTPSession& session);      // 112
void PoolSentAgainPage(THTTPSession& session);
void StatisticsPage(THTTPSession& session);      // 120
void LogFilePage(THTTPSession& session);         // 130

}  // namespace tovenmarsh::web
