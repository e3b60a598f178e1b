// A subsystem's start (listed in PARAMETER_READERS) reads them once.
namespace fixture {

Settings InstallationSettings() { return Settings(core::SystemParameters()); }

}  // namespace fixture
