// The access level of an archived message: the lowest level of the local accounts that its
// addresses reach. Both the archive (when the row is written) and the indexer (which stamps it
// again) take it from here, so a document is never readable below its recipients' level.
#pragma once

#include <string>

#include "resources/resource_pool.h"

namespace tovenmarsh::mail {

// The lowest level of the local accounts that the ","-separated addresses reach, each through
// exactly one alias; 0 when none does. The addresses may be in any form an address header
// holds (a document row's "a@x (Name)" included): only the addresses count. Raises when the alias or account lookups cannot be made
// (the caller decides what an unknown level means).
int RecipientLevel(resources::TResourcePool& pool, const std::string& addresses);

// The level of a document whose recipients' level could not be found: above every account's,
// so that nobody reads it until the indexer stamps the real one.
inline constexpr int kUnknownDocumentLevel = 2147483647;

}  // namespace tovenmarsh::mail
