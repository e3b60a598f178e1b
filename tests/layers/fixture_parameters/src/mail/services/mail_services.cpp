// A listed start that is handed its values now: it reads none, and the check says so.
namespace fixture {

Folders MakeFolders(const Settings& settings) { return Folders(settings.folder); }

}  // namespace fixture
