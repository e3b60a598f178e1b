// The nine table resources: insert and edit stamps and the cascading deletes of each table.
#include "resources/table_resources.h"

#include <utility>

#include "core/log.h"
#include "core/system_parameters.h"
#include "core/unique_id.h"
#include "platform/date_time.h"
#include "platform/format.h"

namespace tovenmarsh::resources {
namespace {

// Looks up the table definition of a pool index. The pointer from TableDefForPool is dereferenced
// as it comes, so only the nine table pool indices belong here.
const TAppTableDef& Def(int pool) { return *TableDefForPool(pool); }

}  // namespace

// Each constructor hands the base its table's definition by pool index, with the opener and the
// pool that the cascading deletes borrow from.
TAccountTable::TAccountTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piAccount), opener, pool) {}

void TAccountTable::Insert() {
  // The base Insert runs first; the creation stamp is then set on the row it started.
  TDatabaseResource::Insert();
  Table().SetField(account::created, platform::Now());
}

void TAccountTable::Delete() {
  // The account number is read while this row is still current, before the cascades move other
  // resources.
  const int no = Table().GetInt(account::no);
  // Dependent rows go first, keyed on accountno: mailbox rows, then extaccount rows. Only then
  // does the base delete this row, so a failing cascade leaves the account in place.
  CascadeDelete(piMailbox, "accountno", {no});
  CascadeDelete(piExtAccount, "accountno", {no});
  TDatabaseResource::Delete();
}

TExtAccountTable::TExtAccountTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piExtAccount), opener, pool) {}

void TExtAccountTable::Insert() {
  TDatabaseResource::Insert();
  Table().SetField(extaccount::mailboxid, core::MakeUniqueId(0));
  Table().SetField(extaccount::created, platform::Now());
}

void TExtAccountTable::Delete() {
  // An empty key would range over nothing or, on a NULL-tolerant index, over every mailbox's
  // history; a row without a mailbox id has no UIDL rows of its own.
  const std::string mailboxid = Table().GetString(extaccount::mailboxid);
  if (!mailboxid.empty()) CascadeDelete(piExtMailbox, "", {mailboxid});
  TDatabaseResource::Delete();
}

TAliasTable::TAliasTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piAlias), opener, pool) {}

void TAliasTable::Insert() {
  TDatabaseResource::Insert();
  Table().SetField(alias::created, platform::Now());
}

void TAliasTable::Delete() {
  // Maillist rows are matched on two values, the alias name and its company number, so a
  // same-named alias of another company keeps its lists.
  CascadeDelete(piMaillist, "",
                {Table().GetString(alias::name), Table().GetInt(alias::companyno)});
  TDatabaseResource::Delete();
}

TMailListTable::TMailListTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piMaillist), opener, pool) {}

void TMailListTable::Insert() {
  TDatabaseResource::Insert();
  Table().SetField(maillist::created, platform::Now());
}

TCompanyTable::TCompanyTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piCompany), opener, pool) {}

void TCompanyTable::Insert() {
  TDatabaseResource::Insert();
  // A new company starts with postmaster off and bounce on, before the stamp.
  Table().SetField(company::postmaster, false);
  Table().SetField(company::bounce, true);
  Table().SetField(company::created, platform::Now());
}

void TCompanyTable::Delete() {
  const int no = Table().GetInt(company::no);
  // Aliases, then domains of the company number go before the company row itself.
  CascadeDelete(piAlias, "companyno", {no});
  CascadeDelete(piDomain, "companyno", {no});
  TDatabaseResource::Delete();
}

TDomainTable::TDomainTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piDomain), opener, pool) {}

void TDomainTable::Insert() {
  TDatabaseResource::Insert();
  Table().SetField(domain::created, platform::Now());
}

TMailBoxTable::TMailBoxTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piMailbox), opener, pool) {}

void TMailBoxTable::Insert() {
  TDatabaseResource::Insert();
  Table().SetField(mailbox::created, platform::Now());
}

void TMailBoxTable::Edit() {
  // Every edit of a mailbox, not only inserts, moves lastretr to now.
  TDatabaseResource::Edit();
  Table().SetField(mailbox::lastretr, platform::Now());
}

TExtMailBoxTable::TExtMailBoxTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piExtMailbox), opener, pool) {}

void TExtMailBoxTable::Insert() {
  TDatabaseResource::Insert();
  Table().SetField(extmailbox::created, platform::Now());
}

TDocumentTable::TDocumentTable(const TTableOpener& opener, TResourcePool* pool)
    : TDatabaseResource(Def(piDocument), opener, pool) {}

void TDocumentTable::Insert() {
  TDatabaseResource::Insert();
  // A new document starts at level 0 and unindexed.
  Table().SetField(document::level, 0);
  Table().SetField(document::created, platform::Now());
  Table().SetField(document::indexed, false);
}

std::unique_ptr<TDatabaseResource> CreateTableResource(int index, const TTableOpener& opener,
                                                       TResourcePool* pool) {
  // Maps a pool index to its class. For example, index 0 or 10 falls to the default and raises
  // EVDatabase naming the index.
  switch (index) {
    case piAccount: return std::make_unique<TAccountTable>(opener, pool);
    case piExtAccount: return std::make_unique<TExtAccountTable>(opener, pool);
    case piAlias: return std::make_unique<TAliasTable>(opener, pool);
    case piMaillist: return std::make_unique<TMailListTable>(opener, pool);
    case piCompany: return std::make_unique<TCompanyTable>(opener, pool);
    case piDomain: return std::make_unique<TDomainTable>(opener, pool);
    case piMailbox: return std::make_unique<TMailBoxTable>(opener, pool);
    case piExtMailbox: return std::make_unique<TExtMailBoxTable>(opener, pool);
    case piDocument: return std::make_unique<TDocumentTable>(opener, pool);
    default: throw EVDatabase(platform::Format("No table resource for pool %d", index));
  }
}

namespace {

// Registers the nine table pools over opener, each sized by sizes(index) as {min, max}.
template <typename TSizes>
void RegisterPools(TResourcePool& pool, const TTableOpener& opener, TSizes sizes) {
  // The factory captures this pointer, so the pool must outlive every resource its factories make.
  TResourcePool* owner = &pool;
  // Walks the indices from piAccount to piDocument, one Register each.
  for (int index = piAccount; index <= piDocument; ++index) {
    const auto [min, max] = sizes(index);
    pool.Register(
        index,
        [index, opener, owner]() -> std::unique_ptr<TResourceItem> {
          return CreateTableResource(index, opener, owner);
        },
        min, max);
  }
}

}  // namespace

TTablePoolSizes ConfiguredPoolSizes(const core::TSystemParameters& parameters) {
  // Entry 0 is never written and keeps the TPoolSize default {1, 1}.
  TTablePoolSizes sizes;
  for (int index = piAccount; index <= piDocument; ++index) {
    const TAppTableDef& def = Def(index);
    // Each table definition names the two parameter keys that hold its pool's bounds.
    sizes[static_cast<size_t>(index)] = TPoolSize{parameters.GetInt(def.minKey), parameters.GetInt(def.maxKey)};
  }
  return sizes;
}

void RegisterTablePools(TResourcePool& pool, const TTableOpener& opener, const TTablePoolSizes& sizes) {
  // The lambda holds sizes by reference; RegisterPools only calls it during registration, while
  // sizes is alive.
  RegisterPools(pool, opener, [&](int index) {
    const TPoolSize& size = sizes[static_cast<size_t>(index)];
    return std::pair{size.min, size.max};
  });
}

void RegisterTablePools(TResourcePool& pool, const TTableOpener& opener, int min, int max) {
  // The fixed form gives every index the same pair, e.g. min 2, max 5 for all nine pools.
  RegisterPools(pool, opener, [&](int) { return std::pair{min, max}; });
}

}  // namespace tovenmarsh::resources
