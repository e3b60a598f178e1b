// Each line that ends in "// reads" reads the process's parameters outside a start; no other
// line does: not mentions in comments or literals, not the type, not members of that name.
namespace fixture {

// core::SystemParameters().WebFolder() in a comment is no call.
const char* kText = "core::SystemParameters()";

void Page(Settings& settings, Holder* holder, const core::TSystemParameters& given) {
  const std::string folder = core::SystemParameters().WebFolder();  // reads
  auto& all = tovenmarsh::core::SystemParameters();  // reads
  auto& spaced = ::core::SystemParameters ( );  // reads
  using core::SystemParameters;
  const bool on = SystemParameters().GetBool("SecurityOn");  // reads
  core::TSystemParameters own("/tmp/x/tovenmarsh");
  TSystemParameters other("/tmp/y/tovenmarsh");
  settings.SystemParameters();
  holder->SystemParameters();
  (void)given.WebFolder();
}

}  // namespace fixture
