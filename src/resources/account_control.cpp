// Account lookups over a borrowed account resource.
#include "resources/account_control.h"

#include <climits>

namespace tovenmarsh::resources {

TAccountControl::TAccountControl() : TAccountControl(DatabasePool()) {}

// The lease holds the piAccount resource from this pool until the object is destroyed.
TAccountControl::TAccountControl(TResourcePool& pool) : account_(pool, piAccount) {}

std::string TAccountControl::AccountKey(const std::string& name) {
  const int no = AccountNoFromName(name);
  // A name without digits, with digits that overflow, or with only zeros yields ""; e.g. "user7"
  // gives "7".
  return no > 0 ? std::to_string(no) : std::string();
}

int TAccountControl::AccountNoFromName(const std::string& name) {
  // Skips everything before the first digit; later digit runs are ignored.
  size_t i = 0;
  while (i < name.size() && (name[i] < '0' || name[i] > '9')) ++i;
  long long value = 0;
  bool any = false;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    any = true;
    value = value * 10 + (name[i] - '0');
    // Checked after each digit, so the long long never exceeds INT_MAX*10+9; "x2147483648" gives
    // 0.
    if (value > INT_MAX) return 0;
  }
  return any ? static_cast<int>(value) : 0;
}

bool TAccountControl::GetAccount(TAccountRec& rec) {
  // A nonzero rec.no is used as given and the name is not consulted.
  if (rec.no == 0) rec.no = AccountNoFromName(rec.name);
  if (rec.no == 0) return false;
  TTableAccess& table = account_->Table();
  if (!table.FindKey({rec.no})) return false;
  // rec.no is overwritten from the row found by the key.
  rec.no = table.GetInt(account::no);
  rec.fullname = table.GetString(account::fullname);
  rec.pass = table.GetString(account::pass);
  rec.description = table.GetString(account::description);
  rec.permission = table.GetInt(account::permission);
  rec.level = table.GetInt(account::level);
  rec.active = table.GetBool(account::active);
  rec.remafter = table.GetInt(account::remafter);
  return true;
}

}  // namespace tovenmarsh::resources
