// Databases: names and their checks, opening by name and by path, temporary databases and
// their reference counts, shared engine directories that outlive their lender, closing with an
// open transaction, attached data sets, and databases that outlive their session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dataset/database_error.h"
#include "dataset/fen_database.h"
#include "dataset/fen_engine_error.h"
#include "dataset/fen_session.h"
#include "engine/table/directory.h"
#include "engine/table/session.h"
#include "platform/paths.h"
#include "support/raised.h"
#include "support/scratch_folder.h"

namespace tovenmarsh::dataset {
namespace {

constexpr auto& ErrorText = test_support::MessageRaised<EDatabaseError>;

engine::TTableDefinition OneIntegerTable() {
  engine::TTableDefinition d;
  engine::FieldDesc f;
  f.Name = "no";
  f.FieldType = engine::fldInt32;
  d.Data.Fields = {f};
  engine::IndexDesc primary;
  primary.Unique = true;
  primary.FieldCount = 1;
  primary.FieldNumbers[0] = 1;
  d.Indexes = {primary};
  return d;
}

// Creates a table through the database's engine directory and leaves it closed.
void CreateTable(TFenDatabase& db, const std::string& name) {
  engine::TDataTable* table = nullptr;
  // ASSERT_EQ inside a void helper only returns from the helper on failure, so the calling test
  // goes on running. Closing the table right away leaves it shut for the tests that later open,
  // count or delete tables by name.
  ASSERT_EQ(db.Handle()->CreateTable(name, false, false, OneIntegerTable(), &table), 0);
  ASSERT_EQ(db.Handle()->CloseTable(table), 0);
}

// Each test builds its own session and names it after the running test, so sessions from different
// tests never share a name. Databases made by MakeDatabase attach to that session through the
// pointer.
class FenDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<TFenSession>();
    session_->SetSessionName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Resetting the session here closes it and its databases before the fixture's members are
  // destroyed, while the scratch folder still exists.
  void TearDown() override { session_.reset(); }

  // Returns a database that is bound to the fixture's session, named and pointed at the folder,
  // but not yet opened. The caller owns it.
  std::unique_ptr<TFenDatabase> MakeDatabase(const std::string& name, const std::string& folder) {
    auto db = std::make_unique<TFenDatabase>(session_.get());
    db->SetDatabaseName(name);
    db->SetDirectory(folder);
    return db;
  }

  test_support::TScratchFolder folder_{"fendb"};
  std::unique_ptr<TFenSession> session_;
};

TEST_F(FenDatabaseTest, NamesAreCheckedWhenSet) {
  TFenDatabase db(session_.get());
  EXPECT_EQ(db.SessionName(), session_->SessionName());
  EXPECT_TRUE(db.KeepConnection());
  EXPECT_EQ(db.EngineVersion(), "2.06");
  struct Case {
    const char* name;
    bool valid;
  };
  for (const Case c : {Case{"abc", true}, Case{"_under", true}, Case{"Zeta9", true}, Case{"\x81x", true},
                       Case{"", true}, Case{"9lives", false}, Case{"/var/db", false}, Case{"C:\\data", false},
                       Case{"a:b", false}, Case{"a/b", false}, Case{" lead", false}}) {
    // ErrorText yields "(none)" when the call raises nothing. So a valid name expects exactly that
    // text, and an invalid one expects the message built from the name.
    const std::string error = ErrorText([&] { db.SetDatabaseName(c.name); });
    if (c.valid)
      EXPECT_EQ(error, "(none)") << c.name;
    else
      EXPECT_EQ(error, std::string("Database name ") + c.name + " is not valid.") << c.name;
  }
  db.SetDatabaseName("Mail");
  TFenDatabase second(session_.get());
  // Names clash regardless of case: "MAIL" is refused because "Mail" is already taken in the same
  // session.
  EXPECT_EQ(ErrorText([&] { second.SetDatabaseName("MAIL"); }), "Database name MAIL already exists.");
  // Both sharing handles may carry one name.
  db.SetHandleShared(true);
  // Only after both databases are marked as sharing handles does the second one accept the
  // duplicate name.
  second.SetHandleShared(true);
  second.SetDatabaseName("MAIL");
}

TEST_F(FenDatabaseTest, OpenNeedsANameAndNamesCannotChangeWhileOpen) {
  auto db = MakeDatabase("", folder_.Folder());
  // An empty name passes SetDatabaseName but is refused here, at open time.
  EXPECT_EQ(ErrorText([&] { db->Open(); }), "Database name is missing.");
  EXPECT_FALSE(db->Connected());
  db->SetDatabaseName("Main");
  int before = 0;
  db->SetBeforeConnect([&](TFenDatabase&) { ++before; });
  // SetConnected(true) opens the database the same way Open does. It runs the BeforeConnect
  // callback once and activates the session. The following Open on an already open database does
  // not run the callback again.
  db->SetConnected(true);
  EXPECT_TRUE(db->Connected());
  EXPECT_TRUE(session_->Active());
  EXPECT_EQ(before, 1);
  db->Open();  // already open: nothing
  EXPECT_EQ(before, 1);
  for (auto change : std::initializer_list<std::function<void()>>{[&] { db->SetDatabaseName("Other"); },
                                                                   [&] { db->SetDirectory("/tmp"); },
                                                                   [&] { db->SetSessionName("Default"); }})
    EXPECT_EQ(ErrorText(change), "Cannot perform this operation on an open database.");
  ASSERT_NE(db->Handle(), nullptr);
  // rfind(prefix, 0) == 0 is a starts-with check. The engine directory's path begins with the
  // folder, and its full text is left unchecked.
  EXPECT_EQ(db->Handle()->Path().rfind(folder_.Folder(), 0), 0u);
  db->Close();
  EXPECT_EQ(db->Handle(), nullptr);
}

TEST_F(FenDatabaseTest, UnknownSessionNameFailsTheOpen) {
  auto db = MakeDatabase("Lost", folder_.Folder());
  db->SetSessionName("NoSuchSession");
  // The session is looked up by name only at open time, so an unknown name fails here rather than
  // in SetSessionName.
  EXPECT_EQ(ErrorText([&] { db->Open(); }), "Session name NoSuchSession is not valid.");
  EXPECT_FALSE(db->Connected());
  // Binding another session moves the database there.
  db->SetSessionName("Default");
  db->Open();
  // After a successful open, the database is registered in the session it bound to and is gone
  // from the fixture's session.
  EXPECT_EQ(db->Session(), &Sessions().DefaultSession());
  EXPECT_EQ(Sessions().DefaultSession().FindDatabase("Lost"), db.get());
  EXPECT_EQ(session_->FindDatabase("Lost"), nullptr);
}

TEST_F(FenDatabaseTest, TransactionsNeedAnOpenDatabaseAndOneTransactionAtATime) {
  auto db = MakeDatabase("Tx", folder_.Folder());
  // All three calls are refused on a closed database before any transaction state is checked.
  for (auto call : std::initializer_list<std::function<void()>>{[&] { db->StartTransaction(); },
                                                                 [&] { db->Commit(); }, [&] { db->Rollback(); }})
    EXPECT_EQ(ErrorText(call), "Cannot perform this operation on a closed database.");
  EXPECT_FALSE(db->InTransaction());
  db->Open();
  EXPECT_EQ(ErrorText([&] { db->Commit(); }), "Database Tx has no active transaction.");
  EXPECT_EQ(ErrorText([&] { db->Rollback(); }), "Database Tx has no active transaction.");
  db->StartTransaction();
  EXPECT_TRUE(db->InTransaction());
  EXPECT_EQ(ErrorText([&] { db->StartTransaction(); }), "Database Tx already has an active transaction.");
  db->Commit();
  EXPECT_FALSE(db->InTransaction());
  db->StartTransaction();
  db->Rollback();
  EXPECT_FALSE(db->InTransaction());
}

TEST_F(FenDatabaseTest, APathNameOpensATemporaryDatabaseOnThatFolder) {
  // A folder path passed as the name makes the session create a temporary, already connected
  // database with one reference. Its engine directory carries an empty name.
  TFenDatabase& db = session_->OpenDatabase(folder_.Folder());
  EXPECT_TRUE(db.Temporary());
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(db.ReferenceCount(), 1);
  EXPECT_EQ(db.Handle()->Name(), "");
  EXPECT_EQ(db.Handle()->Path().rfind(folder_.Folder(), 0), 0u);
  CreateTable(db, "probe");
  // Either casing of the data file's extension is accepted here.
  EXPECT_TRUE(std::filesystem::exists(folder_.Folder() + "/probe.DAT") ||
              std::filesystem::exists(folder_.Folder() + "/probe.dat"));
  // The same name finds the same database and counts it.
  EXPECT_EQ(&session_->OpenDatabase(folder_.Folder()), &db);
  EXPECT_EQ(db.ReferenceCount(), 2);
  // The first close drops the count from 2 to 1, and the database stays findable.
  session_->CloseDatabase(db);
  EXPECT_EQ(session_->FindDatabase(folder_.Folder()), &db);
  session_->CloseDatabase(db);  // last user, KeepConnections false: freed
  EXPECT_EQ(session_->FindDatabase(folder_.Folder()), nullptr);
}

TEST_F(FenDatabaseTest, KeepConnectionsKeepsTemporaryDatabasesOpen) {
  // With KeepConnections set, dropping the last reference leaves the temporary database open and
  // registered until the session itself closes.
  session_->SetKeepConnections(true);
  TFenDatabase& db = session_->OpenDatabase(folder_.Folder());
  session_->CloseDatabase(db);
  ASSERT_EQ(session_->FindDatabase(folder_.Folder()), &db);
  EXPECT_TRUE(db.Connected());
  // Closing the session frees its temporary databases.
  session_->CloseSession();
  EXPECT_EQ(session_->FindDatabase(folder_.Folder()), nullptr);
}

TEST_F(FenDatabaseTest, AnUnusedTemporaryDatabaseGivesWayToANamedOne) {
  session_->SetKeepConnections(true);
  TFenDatabase& temp = session_->OpenDatabase("Shop");
  EXPECT_TRUE(temp.Temporary());
  auto named = std::make_unique<TFenDatabase>(session_.get());
  // An open temporary database holds its name, compared case-insensitively, against a new named
  // one. Once its reference count is zero, the named database takes the name, and lookups by
  // "Shop" find it.
  EXPECT_EQ(ErrorText([&] { named->SetDatabaseName("shop"); }), "Database name shop already exists.");
  session_->CloseDatabase(temp);
  named->SetDatabaseName("shop");
  EXPECT_EQ(session_->FindDatabase("Shop"), named.get());
}

TEST_F(FenDatabaseTest, NamedDatabasesCloseOnTheLastUserOnlyWithoutKeepConnection) {
  auto db = MakeDatabase("Named", folder_.Folder());
  // OpenDatabase by name, in any case, returns the existing named database and counts one
  // reference. It does not create a temporary one.
  EXPECT_EQ(&session_->OpenDatabase("named"), db.get());
  session_->CloseDatabase(*db);
  EXPECT_TRUE(db->Connected());  // KeepConnection
  session_->OpenDatabase("Named");
  db->SetKeepConnection(false);
  EXPECT_TRUE(db->Connected());  // still used
  session_->CloseDatabase(*db);
  EXPECT_FALSE(db->Connected());
  session_->CloseDatabase(*db);  // below zero: nothing
  EXPECT_EQ(db->ReferenceCount(), 0);
}

TEST_F(FenDatabaseTest, ASharedDirectoryOutlivesTheDatabaseThatLentIt) {
  auto lender = MakeDatabase("Shared", folder_.Folder());
  auto borrower = MakeDatabase("", folder_.Folder());
  lender->SetHandleShared(true);
  borrower->SetHandleShared(true);
  // Borrowing happens at open: the second database, sharing the same name, receives the lender's
  // engine directory instead of a new one.
  borrower->SetDatabaseName("Shared");
  lender->Open();
  CreateTable(*lender, "kept");
  borrower->Open();
  EXPECT_TRUE(borrower->Borrowed());
  EXPECT_EQ(borrower->Handle(), lender->Handle());
  lender->Close();
  // The borrower's directory is still alive and usable.
  ASSERT_NE(borrower->Handle(), nullptr);
  EXPECT_TRUE(borrower->Handle()->TableExists("kept", false));
  engine::TDataTable* table = nullptr;
  EXPECT_EQ(borrower->Handle()->OpenTable("kept", &table, {}), 0);
  EXPECT_EQ(borrower->Handle()->CloseTable(table), 0);
  borrower->Close();
  // Once the borrower also closes, no directory is left in the engine session. The last holder
  // released it.
  EXPECT_EQ(session_->GetEngineSession()->DirectoryCount(), 0u);
}

TEST_F(FenDatabaseTest, ClosingRollsBackTheTransactionItStarted) {
  // Two names for one folder share the engine directory within a session.
  auto a = MakeDatabase("First", folder_.Folder());
  auto b = MakeDatabase("Second", folder_.Folder());
  a->Open();
  b->Open();
  ASSERT_EQ(a->Handle(), b->Handle());
  CreateTable(*a, "t1");
  engine::TDataTable* table = nullptr;
  ASSERT_EQ(a->Handle()->OpenTable("t1", &table, {}), 0);
  a->StartTransaction();
  ASSERT_EQ(a->Handle()->CloseTable(table), 0);
  // StartTransaction keeps the table in the directory after CloseTable. The database's close then
  // ends that transaction, and the table goes with it.
  EXPECT_EQ(a->Handle()->TableCount(), 1u);  // kept for the transaction
  a->Close();
  // The transaction ended with its database and took its table along.
  EXPECT_FALSE(b->InTransaction());
  EXPECT_EQ(b->Handle()->TableCount(), 0u);
  // A transaction the other database started is not ended by this one's close.
  a->Open();
  b->StartTransaction();
  a->Close();
  EXPECT_TRUE(b->InTransaction());
  b->Close();
}

// A minimal database client. It opens a database through the session, which counts a reference,
// and attaches itself. Disconnect detaches and clears the pointer before releasing the reference,
// so a Disconnect reached again during CloseDatabase returns at the null check, as does any later
// call.
class FakeDataSet : public TFenDatabaseClient {
 public:
  FakeDataSet(TFenSession& session, const std::string& name) : session_(session) {
    database_ = &session.OpenDatabase(name);
    database_->AttachDataSet(*this);
  }
  void Disconnect() override {
    if (database_ == nullptr) return;
    database_->DetachDataSet(*this);
    TFenDatabase* db = database_;
    database_ = nullptr;
    session_.CloseDatabase(*db);
  }
  bool Attached() const { return database_ != nullptr; }

 private:
  TFenSession& session_;
  TFenDatabase* database_ = nullptr;
};

TEST_F(FenDatabaseTest, CloseDisconnectsEveryAttachedDataSet) {
  auto db = MakeDatabase("Attached", folder_.Folder());
  FakeDataSet one(*session_, "Attached"), two(*session_, "Attached");
  EXPECT_EQ(db->DataSetCount(), 2);
  // Each FakeDataSet holds one reference through OpenDatabase, giving 2.
  EXPECT_EQ(db->ReferenceCount(), 2);
  // Close calls Disconnect on every attached client. Their CloseDatabase calls bring the count
  // down to 0 and empty the client list.
  db->Close();
  EXPECT_FALSE(one.Attached());
  EXPECT_FALSE(two.Attached());
  EXPECT_EQ(db->DataSetCount(), 0);
  EXPECT_EQ(db->ReferenceCount(), 0);
}

TEST_F(FenDatabaseTest, ClosingATemporaryDatabaseWithDataSetsThatReleaseIt) {
  auto one = std::make_unique<FakeDataSet>(*session_, folder_.Folder());
  FakeDataSet two(*session_, folder_.Folder());
  // The data sets opened the folder path, so the session made a temporary database for it, which
  // FindDatabase returns by the same path.
  TFenDatabase* db = session_->FindDatabase(folder_.Folder());
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->KeepConnection());
  // The data sets' releases during Close neither close nor free it twice.
  db->Close();
  EXPECT_FALSE(one->Attached());
  EXPECT_FALSE(two.Attached());
  EXPECT_FALSE(db->Connected());
  // Closed by hand, it stays in the session until the session closes.
  EXPECT_EQ(session_->FindDatabase(folder_.Folder()), db);
  session_->CloseSession();
  EXPECT_EQ(session_->FindDatabase(folder_.Folder()), nullptr);
}

TEST_F(FenDatabaseTest, DatabasesOutlivingTheirSessionAreDetached) {
  const std::string name = session_->SessionName();
  auto db = MakeDatabase("Orphan", folder_.Folder());
  db->Open();
  FakeDataSet user(*session_, "Orphan");
  // Destroying the session disconnects its clients, closes the database and unbinds it, leaving
  // Session() null while the object lives on.
  session_.reset();
  EXPECT_FALSE(user.Attached());
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->Session(), nullptr);
  // The database still remembers the old session's name, so reopening fails until some session
  // carries that name again.
  EXPECT_EQ(ErrorText([&] { db->Open(); }), "Session name " + name + " is not valid.");
  // A new session of that name takes it in again.
  TFenSession revived;
  revived.SetSessionName(name);
  db->Open();
  EXPECT_EQ(db->Session(), &revived);
  EXPECT_TRUE(db->Connected());
  // Destroying the database removes it from the session it was last bound to.
  db.reset();
  EXPECT_TRUE(revived.Databases().empty());
}

TEST_F(FenDatabaseTest, EngineFailuresArriveAsTheLayersEngineError) {
  auto db = MakeDatabase("Errors", folder_.Folder());
  db->Open();
  CreateTable(*db, "busy");
  engine::TDataTable* table = nullptr;
  ASSERT_EQ(db->Handle()->OpenTable("busy", &table, {}), 0);
  try {
    // CheckEngineResult turns a nonzero engine result into an EFenEngineError that carries the
    // code. Here it comes from deleting a table that is still open.
    CheckEngineResult(db->Handle()->DeleteTable("busy", false));
    FAIL() << "deleted a table in use";
  } catch (const EFenEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 11013);
  }
  // The table is closed outside the try, so it is released whether or not the delete raised.
  db->Handle()->CloseTable(table);
}

}  // namespace
}  // namespace tovenmarsh::dataset
