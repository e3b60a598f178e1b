// A unit of work on a resource: committed work stays, work left by an exception is rolled
// back (posted rows and a pending edit alike) and the exception that left is the one seen.
#include "resources/database_resource.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/resource_fixture.h"

namespace tovenmarsh::resources {
namespace {

using testing::TTestResources;

// Adds one mailbox row with the given id on account 1 and posts it, so each call grows the table
// by one row once the work commits.
void PostBox(TDatabaseResource& box, const std::string& id) {
  box.Insert();
  box.Table().SetField(mailbox::id, id);
  box.Table().SetField(mailbox::accountno, 1);
  box.Post();
}

TEST(ResourceWork, CommitKeepsTheWorkAndLeavingEarlyRollsItBack) {
  struct Case {
    const char* name;
    bool commit;
    bool pendingEdit;
    int rowsAfter;
  };
  // One row, KEEP, is stored before the work begins. Committing adds A and B for 3 rows. In both
  // exception cases the count falls back to that one row, even when an edit of KEEP is still
  // pending at the throw.
  const Case cases[] = {
      {"committed", true, false, 3},
      {"left by an exception", false, false, 1},
      {"left by an exception with an edit pending", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestResources env;
    env.Insert(piMailbox, {{mailbox::id, std::string("KEEP")}, {mailbox::accountno, 1}});
    TResourceLease<> box(env.Pool(), piMailbox);
    try {
      // Constructing the work opens the transaction, as the next line checks. Leaving the try
      // block without Commit rolls the work back.
      TResourceWork work(*box);
      EXPECT_TRUE(box->Table().InTransaction());
      PostBox(*box, "A");
      PostBox(*box, "B");
      if (c.pendingEdit) {
        ASSERT_TRUE(box->Table().FindKey({std::string("KEEP")}));
        box->Edit();
        box->Table().SetField(mailbox::size, 5);
      }
      // The work ends during unwinding, before the catch runs. The catch then checks that the
      // message seen is this one and not one raised by the rollback.
      if (!c.commit) throw std::runtime_error("body failed");
      work.Commit();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "body failed");
    }
    // Browse state after the rollback shows that the pending Edit was cancelled too, not left open
    // on KEEP.
    EXPECT_EQ(box->Table().State(), TTableState::Browse);
    EXPECT_FALSE(box->Table().InTransaction());
    EXPECT_EQ(env.Count(piMailbox), c.rowsAfter);
  }
}

TEST(ResourceWork, AFailedBeginRaisesAndLeavesNothingOpen) {
  TTestResources env;
  TResourceLease<> box(env.Pool(), piMailbox);
  env.Store(piMailbox).failStartTransaction = true;
  // The work's constructor raises the store's failure and leaves no transaction behind. Clearing
  // the flag then shows the same lease still takes a normal unit of work.
  EXPECT_THROW(TResourceWork work(*box), testing::EMemoryTableError);
  EXPECT_FALSE(box->Table().InTransaction());
  env.Store(piMailbox).failStartTransaction = false;
  {
    TResourceWork work(*box);
    PostBox(*box, "A");
    work.Commit();
  }
  EXPECT_EQ(env.Count(piMailbox), 1);
}

}  // namespace
}  // namespace tovenmarsh::resources
