// The access level of an archived message's local recipients.
#include "mail/store/recipient_level.h"

#include <algorithm>

#include "core/str_utils.h"
#include "mail/message/mail_address.h"
#include "resources/account_control.h"
#include "resources/alias_control.h"

namespace tovenmarsh::mail {

int RecipientLevel(resources::TResourcePool& pool, const std::string& addresses) {
  resources::TAliasControl aliases(pool);
  resources::TAccountControl accounts(pool);
  // A display name beside an address is neither an address nor a list separator.
  const std::string lines = core::TextToLines(AddressList(addresses), ",");
  int lowest = 0;
  bool found = false;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    const std::string address = lines.substr(start, end - start);
    start = end + 2;
    if (address.empty()) continue;
    resources::TAliasRec alias;
    SplitMailAddress(address, alias.name, alias.domain);
    if (aliases.FindAlias(alias) != 1) continue;
    resources::TAccountRec account;
    account.no = alias.accountno;
    if (account.no == 0 || !accounts.GetAccount(account)) continue;
    lowest = found ? std::min(lowest, account.level) : account.level;
    found = true;
  }
  return found ? lowest : 0;
}

}  // namespace tovenmarsh::mail
