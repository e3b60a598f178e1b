// The program hands the parameters to the subsystems it starts.
namespace fixture {

void Start() { Hand(&core::SystemParameters()); }

}  // namespace fixture
