// core owns the parameters: it may read them.
namespace fixture {

void Reads() { (void)tovenmarsh::core::SystemParameters().WebFolder(); }

}  // namespace fixture
