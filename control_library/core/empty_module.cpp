// Stands in for the sources of a module folder that has none yet.
namespace kvnet::detail {
void empty_module() {}
}  // namespace kvnet::detail
