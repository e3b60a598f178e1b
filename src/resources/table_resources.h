// The nine table resources: each opens its table and adds that table's rules.
//
//   table       stamps on Insert                           Edit stamps   Delete removes first
//   account     created                                                  mailbox, extaccount rows
//   extaccount  mailboxid (new unique id), created                       extmailbox rows
//   alias       created                                                  maillist rows
//   maillist    created
//   company     postmaster false, bounce true, created                   alias, domain rows
//   domain      created
//   mailbox     created                                    lastretr
//   extmailbox  created
//   document    level 0, created, indexed false
#pragma once

#include <array>
#include <memory>

#include "resources/database_resource.h"
#include "resources/table_defs.h"

namespace tovenmarsh::core {
class TSystemParameters;
}

namespace tovenmarsh::resources {

class TAccountTable : public TDatabaseResource {
 public:
  TAccountTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
  void Delete() override;
};

class TExtAccountTable : public TDatabaseResource {
 public:
  TExtAccountTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
  void Delete() override;
};

class TAliasTable : public TDatabaseResource {
 public:
  TAliasTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
  void Delete() override;
};

class TMailListTable : public TDatabaseResource {
 public:
  TMailListTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
};

class TCompanyTable : public TDatabaseResource {
 public:
  TCompanyTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
  void Delete() override;
};

class TDomainTable : public TDatabaseResource {
 public:
  TDomainTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
};

class TMailBoxTable : public TDatabaseResource {
 public:
  TMailBoxTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
  void Edit() override;
};

class TExtMailBoxTable : public TDatabaseResource {
 public:
  TExtMailBoxTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
};

class TDocumentTable : public TDatabaseResource {
 public:
  TDocumentTable(const TTableOpener& opener, TResourcePool* pool);
  void Insert() override;
};

// A new table resource of the class that serves pool index (1..9) over opener; cascades
// borrow from pool. Raises EVDatabase for any other index.
std::unique_ptr<TDatabaseResource> CreateTableResource(int index, const TTableOpener& opener,
                                                       TResourcePool* pool);

// The bounds of each table pool's size, by pool index (1..9; entry 0 unused). The pool clamps
// them (TResourcePool::Register).
struct TPoolSize {
  int min = 1;
  int max = 1;
};
using TTablePoolSizes = std::array<TPoolSize, piDocument + 1>;

// The sizes the configuration gives: each pool's minKey and maxKey of its table definition, the
// built-in default where a value is empty or 0. The resources' start reads them once and hands
// them to InitDatabaseResources.
TTablePoolSizes ConfiguredPoolSizes(const core::TSystemParameters& parameters);

// Registers pools 1..9 in index order, each with its table resource class and its sizes.
void RegisterTablePools(TResourcePool& pool, const TTableOpener& opener, const TTablePoolSizes& sizes);
// The same with every pool holding min to max resources, whatever the configuration says.
void RegisterTablePools(TResourcePool& pool, const TTableOpener& opener, int min, int max);

}  // namespace tovenmarsh::resources
